// Keyboard layouts as data: the answers VkKeyScanExA and MapVirtualKeyExA
// (MAPVK_VK_TO_VSC) give for the US English and the German layout. Shared by
// the platforms that have no layout service of their own (sim, the posix
// record sink); the core never looks at these tables.
#pragma once

#include <array>
#include <cstdint>

#include "platform/Types.h"

namespace zel {

// Keyboard layout handles as Windows forms them: language id in both halves.
inline constexpr KeyboardLayout kLayoutUsEnglish{0x04090409};
inline constexpr KeyboardLayout kLayoutGerman{0x04070407};

// The modifier bits of a VkKeyScanExA answer.
inline constexpr std::uint16_t kVkScanShift = 0x100;
inline constexpr std::uint16_t kVkScanCtrl = 0x200;
inline constexpr std::uint16_t kVkScanAlt = 0x400;
inline constexpr std::int16_t kVkScanNone = -1;  // 0xFFFF: the layout cannot type it

struct KeyboardLayoutTable {
    KeyboardLayout handle;
    const char* name;
    // VkKeyScanExA answer per character byte (ANSI code page 1252).
    std::array<std::int16_t, 256> vkKeyScan;
    // MapVirtualKeyExA(vk, MAPVK_VK_TO_VSC) answer per virtual key.
    std::array<std::uint8_t, 256> vkToScan;
};

// The table for a layout handle; null for a layout these tables do not know.
const KeyboardLayoutTable* FindKeyboardLayout(KeyboardLayout layout);

// VkKeyScanExA on a table.
std::int16_t LayoutVkKeyScan(const KeyboardLayoutTable& table, char character);
// MapVirtualKeyExA on a table: MAPVK_VK_TO_VSC only; 0 for other map types
// and for keys without a scan code.
std::uint32_t LayoutMapVirtualKey(const KeyboardLayoutTable& table, std::uint32_t code, std::uint32_t mapType);

}  // namespace zel
