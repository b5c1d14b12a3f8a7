/*
 * Builds, from two settings, the rule that CZelSocket::OnAccept applies to a newly accepted
 * connection.
 */
#include "net/PeerFilter.h"

#include "common/Params.h"
#include "common/ServiceLog.h"

namespace zel {

PeerFilter ReadPeerFilter(ISettings& settings, IEventLog& eventLog) {
    PeerFilter filter;
    const ParamProbe address = ProbeParamDword(settings, kPeerAddressValue);
    filter.enabled = address.kind == ParamProbe::Kind::Dword;
    filter.address = address.value;
    filter.mask = ReadParamDword(settings, kPeerMaskValue, 0xFFFFFFFFu);
    if (address.kind == ParamProbe::Kind::Unusable) {
        filter.refuseAll = true;
        const std::string reason = UnusableReason(address) + "; every station is refused";
        LogServiceEvent(eventLog, kEventlogWarningType, kEventSettingUnusable, kPeerAddressValue, reason.c_str());
    }
    return filter;
}

}  // namespace zel
