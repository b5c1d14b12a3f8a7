// The virtual keys the key translation sends by name (Shift, Caps Lock and
// Num Lock are in platform/Keyboard.h).
#pragma once

#include <cstdint>

namespace zel {

inline constexpr std::uint8_t kVkBack = 0x08;
inline constexpr std::uint8_t kVkTab = 0x09;
inline constexpr std::uint8_t kVkReturn = 0x0D;
inline constexpr std::uint8_t kVkControl = 0x11;
inline constexpr std::uint8_t kVkMenu = 0x12;
inline constexpr std::uint8_t kVkSpace = 0x20;
inline constexpr std::uint8_t kVkF24 = 0x87;

// OEM-specific keys, sent without scan code.
inline constexpr std::uint8_t kVkOemWindowKey = 0x95;  // the window key in symbol mode
inline constexpr std::uint8_t kVkOem6dMouse = 0x96;    // the 6D mouse key
inline constexpr std::uint8_t kVkOemKeySwitch = 0xE9;  // the pendant's key switch

}  // namespace zel
