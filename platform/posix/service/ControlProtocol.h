// The line protocol of the control socket, spoken by zelctl.
//
// A client connects to the Unix stream socket (mode 0600), writes requests of
// one line each (ASCII, ending in '\n', a '\r' before it is ignored, at most
// kMaxRequestLine bytes with the line end) and reads one reply line per
// request. Numbers are decimal or 0x-prefixed hexadecimal, 0 to 0xFFFFFFFF.
//
//   status                  -> status STATE type=0x00000110 accepted=0x00000041
//                              exit=0 specific=0 checkpoint=0 waithint=3000
//   control CODE [TYPE]     -> result N    the handler's answer (0, 120, ...)
//                           -> refused N   not delivered, N the system error
//                              code the service manager gives: 1052 control
//                              not accepted, 1061 not accepted in this state,
//                              1062 service not active, 87 invalid code
//   monitor                 -> monitor     then, until the client closes, one
//                              line per event (frames, key events, input
//                              records, event-log entries) with a time
//                              stamp; a client that does not read is
//                              dropped; at most 4 at once, else error TEXT
//   settings                -> setting NAME VALUE SOURCE   for every value the
//                              service reads, then a line "end"
//   agents                  -> agent TEXT  per connected session agent, then "end"
//   details                 -> detail LABEL: TEXT  per part of the service
//                              (process, settings file, input, drivers,
//                              peer, keys), then "end"
//   anything else           -> error TEXT
//
// TYPE is the event type handed to the handler with the control (power
// events: 0x12 resume, 4 suspend). STATE is one of STOPPED, START_PENDING,
// STOP_PENDING, RUNNING, CONTINUE_PENDING, PAUSE_PENDING, PAUSED. A request
// line that is too long is answered with an error and the connection closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ServiceManager.h"

namespace zel::posix {

inline constexpr std::size_t kMaxRequestLine = 128;

inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr std::uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;

struct ControlRequest {
    enum class Kind { Status, Control, Monitor, Settings, Agents, Details } kind = Kind::Status;
    std::uint32_t code = 0;
    std::uint32_t eventType = 0;
};

struct ControlReply {
    enum class Kind { Status, Result, Refused, Error } kind = Kind::Error;
    std::uint32_t value = 0;  // Result, Refused
    ServiceStatus status;     // Status
    std::string text;         // Error
};

// A request line without its line end; on failure *error says why.
std::optional<ControlRequest> ParseControlRequest(std::string_view line, std::string* error);
std::string FormatControlRequest(const ControlRequest& request);  // with '\n'

// A reply line without its line end; nullopt when it is none of the forms.
std::optional<ControlReply> ParseControlReply(std::string_view line);
std::string FormatStatusReply(const ServiceStatus& status);  // each with '\n'
std::string FormatResultReply(std::uint32_t result);
std::string FormatRefusedReply(std::uint32_t error);
std::string FormatErrorReply(std::string_view text);

// What the service manager does with a control: nullopt to hand it to the
// handler, else the error it refuses it with. Follows the rules of the
// Windows service control manager: interrogate always reaches a registered
// handler; nothing else in a pending state or once stopped; the user codes
// 128 to 255 always otherwise; the standard codes only when the status
// accepts them; every other code is invalid. One rule of the daemon's own:
// the settings reload (control 6, as SIGHUP) is always let through while
// the service runs.
std::optional<std::uint32_t> GateControl(const ServiceStatus& status, bool handlerRegistered, std::uint32_t control);

}  // namespace zel::posix
