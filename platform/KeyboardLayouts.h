// Keyboard layouts as data: the answers VkKeyScanExA and MapVirtualKeyExA
// (MAPVK_VK_TO_VSC) give for the US English, US International, German,
// French and Russian layouts, with their dead keys and the keys Caps Lock
// shifts. Shared by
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
inline constexpr KeyboardLayout kLayoutFrench{0x040C040C};
inline constexpr KeyboardLayout kLayoutRussian{0x04190419};
// A layout variant: the device half names the variant (US International).
inline constexpr KeyboardLayout kLayoutUsInternational{0xF0010409};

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
    // Per virtual key, the shift levels at which it is a dead key: bit 0 no
    // modifier, bit 1 Shift, bit 2 AltGr (Ctrl+Alt), bit 3 Shift and AltGr.
    std::array<std::uint8_t, 256> deadLevels;
    // Per virtual key: Caps Lock swaps its first two levels (letters, and
    // on some layouts more keys).
    std::array<bool, 256> capsLockShifts;
};

inline constexpr std::uint8_t kDeadPlain = 1;
inline constexpr std::uint8_t kDeadShift = 2;
inline constexpr std::uint8_t kDeadAltGr = 4;
inline constexpr std::uint8_t kDeadShiftAltGr = 8;

// The table for a layout handle; null for a layout these tables do not know.
const KeyboardLayoutTable* FindKeyboardLayout(KeyboardLayout layout);

// VkKeyScanExA on a table.
std::int16_t LayoutVkKeyScan(const KeyboardLayoutTable& table, char character);
// MapVirtualKeyExA on a table: MAPVK_VK_TO_VSC only; 0 for other map types
// and for keys without a scan code.
std::uint32_t LayoutMapVirtualKey(const KeyboardLayoutTable& table, std::uint32_t code, std::uint32_t mapType);
// IKeyboard::KeyCharacter on a table. The tables know only the characters of
// code page 1252: a key typing another character (Cyrillic) reads as typing
// nothing.
std::int32_t LayoutKeyCharacter(const KeyboardLayoutTable& table, std::uint8_t vk, std::uint16_t modifiers,
                                bool capsLock);

}  // namespace zel
