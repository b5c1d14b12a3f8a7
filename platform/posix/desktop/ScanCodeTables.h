// The tables that turn a keyboard record into a Linux key: Windows set-1 scan
// codes (plain and with the E0 prefix) to evdev key codes, and, for the keys
// sent without a usable scan code, virtual keys to evdev key codes. An X
// server with the usual evdev keycodes numbers the same key evdev + 8.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/Input.h"

namespace zel::posix {

inline constexpr int kXKeycodeOffset = 8;  // X keycode = evdev code + 8

// A set-1 make code with its E0 prefix flag.
struct ScanCode {
    std::uint8_t code = 0;
    bool extended = false;
    friend bool operator==(ScanCode, ScanCode) = default;
};

// The evdev key for a set-1 make code (0x01..0x7F); 0 when the table has none.
std::uint16_t EvdevForScanCode(ScanCode scan);

// The virtual keys that are mapped by themselves, not by scan code: the
// OEM-specific keys (0x92..0x96, 0xE9..0xF5), which are sent with scan code
// 0, and VK_F13..VK_F24, whose Windows scan codes Linux numbers otherwise.
bool IsMappedByVirtualKey(std::uint8_t vk);
// The evdev key for such a virtual key; 0 for any other virtual key.
std::uint16_t EvdevForVirtualKey(std::uint8_t vk);

// The make code of an evdev key, the inverse of EvdevForScanCode.
std::optional<ScanCode> ScanCodeForEvdev(std::uint16_t evdev);

// Every evdev key the tables can produce, ascending, without repeats: the
// keys a virtual keyboard has to announce.
std::span<const std::uint16_t> AllMappedEvdevKeys();

// One keyboard record as a Linux key event.
struct EvdevKeyEvent {
    std::uint16_t code = 0;
    bool pressed = false;
};

// The key event a keyboard record stands for: by virtual key for the keys
// above, otherwise by scan code (low 7 bits of wScan, E0 from
// KEYEVENTF_EXTENDEDKEY); press or release from KEYEVENTF_KEYUP. Nothing for
// a record the tables cannot map, or one with flags other than those two.
std::optional<EvdevKeyEvent> MapKeyboardRecord(const KeyboardInput& record);

}  // namespace zel::posix
