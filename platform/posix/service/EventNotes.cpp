#include "platform/posix/service/EventNotes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/EventLog.h"
#include "platform/Types.h"
#include "platform/posix/PosixSocketErrors.h"
#include "resources/EventCatalogue.h"

namespace zel::posix {
namespace {

constexpr int kWsaEacces = 10013;

int Number(const std::string& text) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    return end != text.c_str() && *end == '\0' ? static_cast<int>(value) : -1;
}

// Insertion string %N (%1 is the service's name).
std::string Arg(const std::vector<std::string>& strings, std::size_t number) {
    return number >= 1 && number <= strings.size() ? strings[number - 1] : std::string();
}

// "error 10048 listening to port 5100": %2 the port, %3 the error.
EventNote ListenError(std::uint16_t type, const std::vector<std::string>& strings, const OpenFailureLookup&) {
    const std::string port = Arg(strings, 2);
    const int error = Number(Arg(strings, 3));
    const std::string text = WsaErrorText(error);
    std::string suffix = text.empty() ? "" : " (" + text + ")";
    switch (ErrnoFromWsaError(error)) {
        case EADDRINUSE:
            suffix += ": another program listens on port " + port + " (ss -ltnp 'sport = :" + port +
                      "' names it); stop it or set \"Port\"; listening is retried every 5 s";
            break;
        case EACCES:
            suffix += ": ports below 1024 need CAP_NET_BIND_SERVICE; set \"Port\" to 1024 or above";
            break;
        case EADDRNOTAVAIL:
            suffix += ": \"ListenAddress\" is no address of this machine; set it to one, or remove it";
            break;
        default:
            break;
    }
    return {type, suffix};
}

// "socket error 0 (OnClose)": %2 the error, %3 the step.
EventNote SocketError(std::uint16_t type, const std::vector<std::string>& strings, const OpenFailureLookup&) {
    const int error = Number(Arg(strings, 2));
    const std::string step = Arg(strings, 3);
    if (error == 0 && step == "OnClose") return {kEventlogInformationType, ": the peer closed the connection"};
    if (error == kWsaEacces && step == "Accept") {
        return {type, ": a station outside \"PeerAddress\"/\"PeerMask\" was refused"};
    }
    const std::string text = WsaErrorText(error);
    return {type, text.empty() ? "" : ": " + text};
}

// "failed to open driver \\.\LumCanPnP, \\.\NuvRax": %2 the paths.
EventNote OpenFailed(std::uint16_t type, const std::vector<std::string>& strings, const OpenFailureLookup& lookup) {
    std::vector<std::string> reasons;
    const std::string paths = Arg(strings, 2);
    for (std::size_t start = 0; start < paths.size();) {
        std::size_t end = paths.find(", ", start);
        if (end == std::string::npos) end = paths.size();
        const std::string why = lookup ? lookup(paths.substr(start, end - start)) : std::string();
        if (!why.empty()) reasons.push_back(why);
        start = end + 2;
    }
    std::string suffix;
    for (const std::string& why : reasons) suffix += (suffix.empty() ? " (" : "; ") + why;
    if (!suffix.empty()) suffix += ")";
    suffix +=
        "; tried again while no pendant is connected: start the pendant's driver, or name its folder with "
        "--devices";
    return {type, suffix};
}

// The Windows system errors the device layer gives, by what they mean here.
struct SystemError {
    std::uint32_t code;
    const char* name;
    const char* meaning;
};
constexpr SystemError kSystemErrors[] = {
    {kErrorFileNotFound, "ERROR_FILE_NOT_FOUND", "the device entry is gone"},
    {kErrorAccessDenied, "ERROR_ACCESS_DENIED", "permission denied"},
    {kErrorInvalidHandle, "ERROR_INVALID_HANDLE", "the device was closed"},
    {kErrorGenFailure, "ERROR_GEN_FAILURE", "the device failed"},
    {kErrorNotSupported, "ERROR_NOT_SUPPORTED", "the device does not support this"},
    {kErrorOperationAborted, "ERROR_OPERATION_ABORTED", "the operation was cancelled"},
    {kErrorDeviceNotConnected, "ERROR_DEVICE_NOT_CONNECTED", "the device is not connected"},
};

// "read error 0x0000048f" or "read error 4 of 14 bytes": %2 the error.
EventNote DeviceError(std::uint16_t type, const std::vector<std::string>& strings, const OpenFailureLookup&) {
    const std::string error = Arg(strings, 2);
    if (error.find(" of ") != std::string::npos) return {type, ": a frame shorter than its kind needs, dropped"};
    char* end = nullptr;
    const unsigned long code = std::strtoul(error.c_str(), &end, 16);
    if (error.rfind("0x", 0) != 0 || end == error.c_str() + 2 || *end != '\0') return {type, {}};
    for (const SystemError& known : kSystemErrors) {
        if (known.code == code) {
            return {type, std::string(" (") + known.name + ": " + known.meaning +
                              "); the link is opened again at once; if it keeps failing, check the pendant's "
                              "driver and cable"};
        }
    }
    return {type, {}};
}

struct NoteRow {
    std::uint32_t id;
    EventNote (*note)(std::uint16_t, const std::vector<std::string>&, const OpenFailureLookup&);
};
constexpr NoteRow kNotes[] = {
    {kEventListenError, &ListenError}, {kEventSocketError, &SocketError}, {kEventOpenFailed, &OpenFailed},
    {kEventReadError, &DeviceError},   {kEventWriteError, &DeviceError},
};

}  // namespace

EventNote NoteEvent(std::uint16_t type, std::uint32_t eventId, const std::vector<std::string>& strings,
                    const OpenFailureLookup& openFailure) {
    for (const NoteRow& row : kNotes) {
        if (row.id == eventId) return row.note(type, strings, openFailure);
    }
    return {type, {}};
}

std::string WsaErrorText(int wsaError) {
    const int error = ErrnoFromWsaError(wsaError);
    return error != 0 ? std::strerror(error) : std::string();
}

}  // namespace zel::posix
