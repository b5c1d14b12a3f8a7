#include "platform/posix/service/ControlProtocol.h"

#include <cstdio>
#include <vector>

namespace zel::posix {
namespace {

// The standard controls that reach the handler only when the status accepts
// them, with the SERVICE_ACCEPT_* bit each needs.
struct ControlGate {
    std::uint32_t control;
    // Tested against dwControlsAccepted; several controls may share a bit, as pause and continue
    // share 0x2.
    std::uint32_t acceptBit;
};
// GateControl answers a code below the user range that is neither handled before the search nor
// listed here with 87, so a new standard control needs a row.
constexpr ControlGate kControlGates[] = {
    {kServiceControlStop, 0x1},
    {kServiceControlPause, 0x2},
    {kServiceControlContinue, 0x2},
    {kServiceControlShutdown, 0x4},
    {6, 0x8},
    {7, 0x10},
    {8, 0x10},
    {9, 0x10},
    {10, 0x10},
    {12, 0x20},
    {kServiceControlPowerEvent, kServiceAcceptPowerEvent},
    {14, 0x80},
    {15, 0x100},
    {16, 0x200},
    {32, 0x400},
};

// The requests of one word that need no argument, besides status.
struct ListRequest {
    const char* name;
    ControlRequest::Kind kind;
};
constexpr ListRequest kListRequests[] = {
    {"monitor", ControlRequest::Kind::Monitor},
    {"settings", ControlRequest::Kind::Settings},
    {"agents", ControlRequest::Kind::Agents},
    {"details", ControlRequest::Kind::Details},
};

// Both bounds are inclusive; codes between them have no accept bit, so GateControl lets them
// through without looking at the mask.
constexpr std::uint32_t kFirstUserControl = 128;
constexpr std::uint32_t kLastUserControl = 255;

// Splits at runs of spaces and tabs, so "control  6" gives two words. The words are views into the
// line and are valid only as long as its characters are. A '\r' is not a separator and would stay
// in the last word, so the caller must strip the line end.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Trailing blanks leave start at the end of the line; the test keeps them from adding an
        // empty word.
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// State 0 counts as pending too, so GateControl refuses what needs a settled state there with
// 1061.
bool IsPending(std::uint32_t state) {
    return state == 0 || state == kServiceStartPending || state == kServiceStopPending || state == 5 || state == 6;
}

// "name=VALUE" with the expected name.
std::optional<std::uint32_t> Field(std::string_view word, std::string_view name) {
    // The length test comes first so that word[name.size()] is in range, and it demands at least
    // one character after the '='. For the name "exit", "exit=0" has 6 characters and passes,
    // while "exit=" has 5 and is rejected.
    if (word.size() <= name.size() + 1 || word.substr(0, name.size()) != name || word[name.size()] != '=') {
        return std::nullopt;
    }
    return ParseControlNumber(word.substr(name.size() + 1));
}

}  // namespace

std::optional<ControlRequest> ParseControlRequest(std::string_view line, std::string* error) {
    auto fail = [&](std::string why) -> std::optional<ControlRequest> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    const auto words = Words(line);
    if (words.empty()) return fail("empty request");
    ControlRequest request;
    if (words[0] == "status") {
        if (words.size() != 1) return fail("status takes no arguments");
        request.kind = ControlRequest::Kind::Status;
        return request;
    }
    for (const auto& [name, kind] : kListRequests) {
        if (words[0] != name) continue;
        if (words.size() != 1) return fail(std::string(words[0]) + " takes no arguments");
        request.kind = kind;
        return request;
    }
    if (words[0] == "control") {
        if (words.size() < 2 || words.size() > 3) return fail("usage: control CODE [EVENTTYPE]");
        auto code = ParseControlNumber(words[1]);
        if (!code) return fail("control code is not a number: " + std::string(words[1].substr(0, 24)));
        request.kind = ControlRequest::Kind::Control;
        request.code = *code;
        if (words.size() == 3) {
            auto type = ParseControlNumber(words[2]);
            if (!type) return fail("event type is not a number: " + std::string(words[2].substr(0, 24)));
            request.eventType = *type;
        }
        return request;
    }
    return fail("unknown request: " + std::string(words[0].substr(0, 24)));
}

std::string FormatControlRequest(const ControlRequest& request) {
    if (request.kind == ControlRequest::Kind::Status) return "status\n";
    for (const auto& [name, kind] : kListRequests) {
        if (request.kind == kind) return std::string(name) + "\n";
    }
    char line[64];
    std::snprintf(line, sizeof line, "control 0x%x 0x%x\n", unsigned{request.code}, unsigned{request.eventType});
    return line;
}

// Recognises status, result, refused and error lines; the lines that answer "monitor" and
// "settings" give nullopt, so a client must read those itself.
std::optional<ControlReply> ParseControlReply(std::string_view line) {
    const auto words = Words(line);
    if (words.empty()) return std::nullopt;
    ControlReply reply;
    if (words[0] == "error") {
        reply.kind = ControlReply::Kind::Error;
        const std::size_t start = line.find("error") + 5;
        // The text is cut from the line, not joined from words, so its inner spacing survives. For
        // a bare "error" start + 1 is 6 but the size is 5; the clamp gives an empty text where
        // substr would otherwise throw.
        reply.text = std::string(line.substr(std::min(line.size(), start + 1)));
        return reply;
    }
    if ((words[0] == "result" || words[0] == "refused") && words.size() == 2) {
        auto value = ParseControlNumber(words[1]);
        if (!value) return std::nullopt;
        reply.kind = words[0] == "result" ? ControlReply::Kind::Result : ControlReply::Kind::Refused;
        reply.value = *value;
        return reply;
    }
    // The fields are taken by position, so their order must match the format string in
    // FormatStatusReply; one bad field rejects the whole line.
    if (words[0] == "status" && words.size() == 8) {
        auto state = ServiceStateFromName(words[1]);
        auto type = Field(words[2], "type");
        auto accepted = Field(words[3], "accepted");
        auto exitCode = Field(words[4], "exit");
        auto specific = Field(words[5], "specific");
        auto checkpoint = Field(words[6], "checkpoint");
        auto waitHint = Field(words[7], "waithint");
        if (!state || !type || !accepted || !exitCode || !specific || !checkpoint || !waitHint) return std::nullopt;
        reply.kind = ControlReply::Kind::Status;
        // The structure begins with the type and then the state, the reverse of their order on the
        // line.
        reply.status = {*type, *state, *accepted, *exitCode, *specific, *checkpoint, *waitHint};
        return reply;
    }
    return std::nullopt;
}

// A state without a name is sent as START_PENDING, so the line keeps its eight words and still
// parses. With a 16-letter state name and the largest numbers the line has 138 characters, which
// fits the buffer.
std::string FormatStatusReply(const ServiceStatus& status) {
    const char* name = ServiceStateName(status.dwCurrentState);
    char line[192];
    std::snprintf(line, sizeof line,
                  "status %s type=0x%08x accepted=0x%08x exit=%u specific=%u checkpoint=%u waithint=%u\n",
                  name ? name : "START_PENDING", unsigned{status.dwServiceType}, unsigned{status.dwControlsAccepted},
                  unsigned{status.dwWin32ExitCode}, unsigned{status.dwServiceSpecificExitCode},
                  unsigned{status.dwCheckPoint}, unsigned{status.dwWaitHint});
    return line;
}

std::string FormatResultReply(std::uint32_t result) { return "result " + std::to_string(result) + "\n"; }

std::string FormatRefusedReply(std::uint32_t error) { return "refused " + std::to_string(error) + "\n"; }

// Control characters become '?', so a line break in the text cannot end the reply early: "a",
// '\n', "b" is sent as "error a?b". The unsigned cast lets bytes from 0x80 up pass unchanged where
// char is signed.
std::string FormatErrorReply(std::string_view text) {
    std::string line = "error ";
    for (char c : text) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    return line + "\n";
}

// The order of the tests decides which error wins. A missing handler gives 1061 even when the
// service is stopped, interrogate passes before the pending test, and a code above 255 gives 87
// even in a pending state.
std::optional<std::uint32_t> GateControl(const ServiceStatus& status, bool handlerRegistered, std::uint32_t control) {
    if (!handlerRegistered) return kErrorServiceCannotAcceptCtrl;
    if (status.dwCurrentState == kServiceStopped) return kErrorServiceNotActive;
    if (control == kServiceControlInterrogate) return std::nullopt;
    if (control > kLastUserControl) return kErrorInvalidParameter;
    if (IsPending(status.dwCurrentState)) return kErrorServiceCannotAcceptCtrl;
    if (control >= kFirstUserControl) return std::nullopt;
    if (control == kServiceControlParamChange) return std::nullopt;  // reload (SIGHUP): always offered here
    for (const auto& gate : kControlGates) {
        if (gate.control == control) {
            // With an accepted mask of 0x41, stop (0x1) passes, while pause (0x2) finds no common
            // bit and is refused with 1052.
            return (status.dwControlsAccepted & gate.acceptBit) != 0 ? std::nullopt
                                                                     : std::optional(kErrorInvalidServiceControl);
        }
    }
    return kErrorInvalidParameter;
}

}  // namespace zel::posix
