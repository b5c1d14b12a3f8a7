#include "platform/posix/agent/AgentWire.h"

#include <algorithm>
#include <cstring>

#include "platform/posix/agent/AgentBackend.h"

namespace zel::posix {
namespace {

bool SessionIdChar(std::uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void Put16(std::uint8_t* out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value & 0xFF);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t Get16(const std::uint8_t* in) { return static_cast<std::uint16_t>(in[0] | (in[1] << 8)); }

bool ZeroFrom(const std::uint8_t* bytes, std::size_t from) {
    for (std::size_t i = from; i < kWireEventSize; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

struct RefusalRow {
    WireRefusal reason;
    const char* text;
};

constexpr RefusalRow kRefusals[] = {
    {WireRefusal::NotAllowed, "this user may not type on the seat"},
    {WireRefusal::NoSession, "the agent runs in no session of the seat"},
    {WireRefusal::SecondAgent, "the session has an agent connected already"},
    {WireRefusal::BadHello, "the first message was not a valid hello"},
    {WireRefusal::Version, "the agent speaks another version of the agent messages"},
    {WireRefusal::DaemonStopping, "the daemon is stopping"},
    {WireRefusal::NoUinput, "the daemon cannot open /dev/uinput to type for this session"},
};

}  // namespace

const char* WireRefusalText(WireRefusal reason) {
    for (const RefusalRow& row : kRefusals) {
        if (row.reason == reason) return row.text;
    }
    return "refused for an unknown reason";
}

std::size_t EncodeHello(const WireHello& hello, std::uint8_t* out) {
    const std::size_t length = std::min(hello.sessionId.size(), kMaxSessionIdLength);
    out[0] = static_cast<std::uint8_t>(WireType::Hello);
    out[1] = hello.version;
    out[2] = hello.backend;
    out[3] = static_cast<std::uint8_t>(length);
    std::memcpy(out + 4, hello.sessionId.data(), length);
    return 4 + length;
}

std::size_t EncodeEvent(const WireEvent& event, std::uint8_t* out) {
    std::memset(out, 0, kWireEventSize);
    out[0] = static_cast<std::uint8_t>(event.type);
    switch (event.type) {
        case WireType::Key:
        case WireType::Button:
            out[1] = static_cast<std::uint8_t>(event.value);
            Put16(out + 2, event.code);
            break;
        case WireType::Move:
            Put16(out + 2, static_cast<std::uint16_t>(event.dx));
            Put16(out + 4, static_cast<std::uint16_t>(event.dy));
            break;
        default:
            break;
    }
    return kWireEventSize;
}

std::optional<WireHello> DecodeHello(const std::uint8_t* bytes, std::size_t size) {
    if (size < 4 || size > kMaxAgentMessage || bytes[0] != static_cast<std::uint8_t>(WireType::Hello)) return {};
    const std::size_t length = bytes[3];
    if (length > kMaxSessionIdLength || size != 4 + length) return {};
    if (bytes[2] == 0 || bytes[2] > kLastAgentBackendKind) return {};
    WireHello hello;
    hello.version = bytes[1];
    hello.backend = bytes[2];
    for (std::size_t i = 0; i < length; ++i) {
        if (!SessionIdChar(bytes[4 + i])) return {};
    }
    hello.sessionId.assign(reinterpret_cast<const char*>(bytes + 4), length);
    return hello;
}

std::optional<WireEvent> DecodeEvent(const std::uint8_t* bytes, std::size_t size) {
    if (size != kWireEventSize) return {};
    WireEvent event;
    switch (static_cast<WireType>(bytes[0])) {
        case WireType::Key:
            if (bytes[1] > 2 || !ZeroFrom(bytes, 4)) return {};
            event.type = WireType::Key;
            event.value = bytes[1];
            event.code = Get16(bytes + 2);
            if (event.code == 0 || event.code >= 0x300) return {};
            return event;
        case WireType::Button:
            if (bytes[1] > 1 || !ZeroFrom(bytes, 4)) return {};
            event.type = WireType::Button;
            event.value = bytes[1];
            event.code = Get16(bytes + 2);
            if (event.code < 0x110 || event.code > 0x117) return {};  // BTN_LEFT .. BTN_TASK
            return event;
        case WireType::Move:
            if (bytes[1] != 0 || !ZeroFrom(bytes, 6)) return {};
            event.type = WireType::Move;
            event.dx = static_cast<std::int16_t>(Get16(bytes + 2));
            event.dy = static_cast<std::int16_t>(Get16(bytes + 4));
            return event;
        case WireType::Sync:
            if (!ZeroFrom(bytes, 1)) return {};
            event.type = WireType::Sync;
            return event;
        default:
            return {};
    }
}

}  // namespace zel::posix
