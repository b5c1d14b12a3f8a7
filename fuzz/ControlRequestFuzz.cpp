// The control socket's request parser: any bytes, split into lines as the
// server splits them. A line is either a request or an error with a reason;
// a request formats back to a line that parses to the same request; the
// gate gives every request a definite answer in every state.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/posix/service/ControlProtocol.h"

namespace {

using namespace zel;
using namespace zel::posix;

[[noreturn]] void Fail(const char* what, std::string_view line) {
    std::fprintf(stderr, "control request: %s: \"%.*s\"\n", what, static_cast<int>(line.size()), line.data());
    std::abort();
}

void CheckLine(std::string_view line) {
    std::string why;
    const auto request = ParseControlRequest(line, &why);
    if (!request) {
        if (why.empty()) Fail("refused without a reason", line);
        const std::string reply = FormatErrorReply(why);
        if (reply.empty() || reply.back() != '\n') Fail("an error reply without its line end", line);
        if (!ParseControlReply(std::string_view(reply).substr(0, reply.size() - 1))) {
            Fail("an error reply that does not parse", line);
        }
        return;
    }
    const std::string again = FormatControlRequest(*request);
    if (again.empty() || again.back() != '\n') Fail("a formatted request without its line end", line);
    std::string whyAgain;
    const auto reparsed = ParseControlRequest(std::string_view(again).substr(0, again.size() - 1), &whyAgain);
    if (!reparsed || reparsed->kind != request->kind || reparsed->code != request->code ||
        reparsed->eventType != request->eventType) {
        Fail("a request does not survive formatting", line);
    }
    if (request->kind == ControlRequest::Kind::Control) {
        for (std::uint32_t state = 1; state <= 7; ++state) {
            ServiceStatus status;
            status.dwCurrentState = state;
            status.dwControlsAccepted = 0x41;
            (void)GateControl(status, true, request->code);
            (void)GateControl(status, false, request->code);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
        std::string_view line = text.substr(start, end - start);
        if (line.size() + 1 > kMaxRequestLine) continue;  // the server refuses the line unread
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        CheckLine(line);
    }
    // What follows the last line end is a line not yet complete; parse it too.
    std::string_view rest = text.substr(start);
    if (rest.size() < kMaxRequestLine) CheckLine(rest);
    // Replies: whatever a service might answer must not crash the client side.
    (void)ParseControlReply(text.substr(0, std::min<std::size_t>(text.size(), 256)));
    return 0;
}
