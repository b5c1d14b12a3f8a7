// The wire format between the service and its one TCP peer: a type byte, then
// a payload whose length follows from the type alone. No handshake, no length
// prefix, no checksum. Shared by the service and the zel-peer tool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zel {

// Peer to service.
inline constexpr std::uint8_t kPeerTypeKeySwitch = 0x03;  // payload: key-switch byte
inline constexpr std::uint8_t kPeerTypeKey = 0x10;        // payload: pendant key code byte
inline constexpr std::uint8_t kPeerKeyRelease = 0x80;     // key code bit: release
inline constexpr std::size_t kPeerMaxPayload = 12;

// Types whose payload is not one byte; every other type carries one byte.
struct PeerPayloadRule {
    std::uint8_t type;
    std::uint8_t length;
};
inline constexpr std::array<PeerPayloadRule, 2> kPeerPayloadRules{{{0x01, 2}, {0x06, 12}}};

constexpr std::size_t PeerPayloadLength(std::uint8_t type) {
    for (const PeerPayloadRule& rule : kPeerPayloadRules) {
        if (rule.type == type) return rule.length;
    }
    return 1;
}

// One received message: byte 0 the type, the payload from byte 1 on.
struct PeerMessage {
    std::uint8_t bytes[16] = {};

    constexpr std::uint8_t Type() const { return bytes[0]; }
    constexpr std::uint8_t Payload(std::size_t i) const { return bytes[1 + i]; }
};
static_assert(sizeof(PeerMessage) == 16, "a received message is held in 16 bytes");
static_assert(1 + kPeerMaxPayload <= sizeof(PeerMessage::bytes), "the longest message fits");

// Service to peer: type 0x10, then a 32-bit value, least significant byte first.
inline constexpr std::uint8_t kPeerSelectType = 0x10;
inline constexpr std::size_t kPeerSelectSize = 5;
using PeerSelectMessage = std::array<std::uint8_t, kPeerSelectSize>;

constexpr PeerSelectMessage BuildSelectMessage(std::uint32_t value) {
    return PeerSelectMessage{kPeerSelectType, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                             static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

}  // namespace zel
