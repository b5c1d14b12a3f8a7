/*
 * Turns the "ListenAddress" setting into what CZelSocket::Listen binds: a DWORD replaces the
 * default of every address, and an unusable value sets a flag on which Listen returns before it
 * opens a socket.
 */
#include "net/ListenAddress.h"

#include <string>

#include "common/Params.h"
#include "common/ServiceLog.h"

namespace zel {

ListenAddress ReadListenAddress(ISettings& settings, IEventLog& eventLog) {
    ListenAddress listen;
    const ParamProbe probe = ProbeParamDword(settings, kListenAddressValue);
    if (probe.kind == ParamProbe::Kind::Dword) listen.address = probe.value;
    if (probe.kind == ParamProbe::Kind::Unusable) {
        listen.unusable = true;
        const std::string reason = UnusableReason(probe) + "; the server does not listen";
        LogServiceEvent(eventLog, kEventlogWarningType, kEventSettingUnusable, kListenAddressValue, reason.c_str());
    }
    return listen;
}

}  // namespace zel
