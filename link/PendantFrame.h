// The 14-byte frame exchanged with the pendant drivers, and its message ids.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace zel {

// Multi-byte fields are least significant byte first, which is the host's
// own order on every platform the service is built for.
static_assert(std::endian::native == std::endian::little, "PendantFrame assumes a little-endian host");

#pragma pack(push, 1)
struct PendantFrame {
    std::uint8_t kind;        // 1: from the pendant, 2: to the pendant
    std::uint8_t reserved0;   // 0 in frames written
    std::uint16_t id;         // message identifier
    std::uint8_t length;      // data bytes in use
    std::uint8_t data[8];     // the value is in data[0]
    std::uint8_t reserved13;  // 0 in frames written
};
#pragma pack(pop)

static_assert(sizeof(PendantFrame) == 14);
static_assert(offsetof(PendantFrame, id) == 2);
static_assert(offsetof(PendantFrame, length) == 4);
static_assert(offsetof(PendantFrame, data) == 5);

inline constexpr std::uint32_t kPendantFrameSize = sizeof(PendantFrame);

inline constexpr std::uint8_t kFrameFromPendant = 1;
inline constexpr std::uint8_t kFrameToPendant = 2;

// Message identifiers.
inline constexpr std::uint16_t kFrameIdError = 0x080;      // error report, code in data[0]
inline constexpr std::uint16_t kFrameIdKey = 0x100;        // key code byte in data[0]
inline constexpr std::uint16_t kFrameIdKeyHigh = 0x108;    // key code byte is data[0] + 11
inline constexpr std::uint16_t kFrameIdKeySwitch = 0x110;  // key-switch byte in data[0]
inline constexpr std::uint16_t kFrameIdKeyAlt = 0x200;     // key code byte in data[0]
inline constexpr std::uint16_t kFrameIdConnected = 0x300;  // the pendant reports it is connected
inline constexpr std::uint16_t kFrameIdContrast = 0x600;   // display contrast level
inline constexpr std::uint16_t kFrameIdBright = 0x608;     // display brightness level

inline constexpr std::uint8_t kKeyHighOffset = 11;
inline constexpr std::uint8_t kKeySwitchMask = 0x70;

// A frame with every byte 0 except kind, id, length and data[0].
constexpr PendantFrame MakeFrame(std::uint8_t kind, std::uint16_t id, std::uint8_t length, std::uint8_t value) {
    PendantFrame frame{};
    frame.kind = kind;
    frame.id = id;
    frame.length = length;
    frame.data[0] = value;
    return frame;
}

}  // namespace zel
