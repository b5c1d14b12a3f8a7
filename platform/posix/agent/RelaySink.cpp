#include "platform/posix/agent/RelaySink.h"

#include <sys/socket.h>

#include <algorithm>

#include "platform/posix/agent/AgentWire.h"

namespace zel::posix {
namespace {

std::int16_t Clamp16(std::int32_t value) {
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(value, -32768, 32767));
}

}  // namespace

void AgentRelaySink::Send(const WireEvent& event) {
    if (*connection_ < 0) return;
    std::uint8_t bytes[kWireEventSize];
    EncodeEvent(event, bytes);
    (void)::send(*connection_, bytes, sizeof bytes, MSG_NOSIGNAL);
}

void AgentRelaySink::Key(std::uint16_t code, std::int32_t value) {
    WireEvent event;
    event.type = WireType::Key;
    event.code = code;
    event.value = value;
    Send(event);
}

void AgentRelaySink::Move(std::int32_t dx, std::int32_t dy) {
    WireEvent event;
    event.type = WireType::Move;
    event.dx = Clamp16(dx);
    event.dy = Clamp16(dy);
    Send(event);
}

void AgentRelaySink::Button(std::uint16_t code, bool pressed) {
    WireEvent event;
    event.type = WireType::Button;
    event.code = code;
    event.value = pressed ? 1 : 0;
    Send(event);
}

void AgentRelaySink::Sync() {
    WireEvent event;
    event.type = WireType::Sync;
    Send(event);
}

}  // namespace zel::posix
