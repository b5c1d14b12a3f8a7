// The agent socket's messages: any bytes, cut into records as the socket
// delivers them (a length byte, then that many bytes). A record decodes as a
// hello, an event, or nothing; whatever decodes encodes back to the same
// bytes, and a decoded hello's session id holds only the allowed characters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/agent/AgentWire.h"

namespace {

using namespace zel::posix;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "agent wire: %s\n", what);
    std::abort();
}

void CheckRecord(const std::uint8_t* bytes, std::size_t size) {
    std::uint8_t again[kMaxAgentMessage];
    if (const auto hello = DecodeHello(bytes, size)) {
        if (hello->sessionId.size() > kMaxSessionIdLength) Fail("a session id longer than allowed");
        for (const char c : hello->sessionId) {
            if (c == '/' || c == '.' || c == '\0' || c == ' ') Fail("a session id with a character not allowed");
        }
        const std::size_t length = EncodeHello(*hello, again);
        if (length != size || std::memcmp(again, bytes, size) != 0) Fail("a hello that does not encode back");
    }
    if (const auto event = DecodeEvent(bytes, size)) {
        const std::size_t length = EncodeEvent(*event, again);
        if (length != size || std::memcmp(again, bytes, size) != 0) Fail("an event that does not encode back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
        const std::size_t length = data[at++];
        const std::size_t take = length < size - at ? length : size - at;
        CheckRecord(data + at, take);
        at += take;
    }
    return 0;
}
