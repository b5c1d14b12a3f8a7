/*
 * Builds the key assignment table at compile time and exports it as one constant array. Small
 * builder functions each take just the values their key class uses and leave the other fields at
 * their defaults. A compile-time check ties each row's position to its code, so that index = code
 * - 1 holds for every reader. CKeyTable's constructor walks the array once and makes or looks up
 * one key object per row.
 */
#include "keys/KeyAssignments.h"

namespace zel {
namespace {

constexpr KeyAssignment Virt(std::uint8_t code, std::uint16_t vk) { return {code, KeyClass::Virt, vk}; }
constexpr KeyAssignment Oem(std::uint8_t code, std::uint16_t vk) { return {code, KeyClass::Oem, vk}; }
// `extended` describes the other key alone, not the numpad key. An `other` of 0 stands for no
// second key: the row for code 43 carries numpad 4 and nothing else.
constexpr KeyAssignment Num(std::uint8_t code, std::uint16_t numpad, std::uint16_t other, bool extended) {
    return {code, KeyClass::Num, numpad, other, extended};
}
// `extended` stays false here because CCursorKey marks both of its keys as extended itself when it
// builds its output.
constexpr KeyAssignment Cursor(std::uint8_t code, std::uint16_t arrow, std::uint16_t symbol, std::int8_t dx,
                               std::int8_t dy) {
    return {code, KeyClass::Cursor, arrow, symbol, false, dx, dy};
}
// Fields are filled by position, so the five values between the class and the characters have to
// be spelled out as zeros.
constexpr KeyAssignment Ascii(std::uint8_t code, char normal, char shift, char symbol) {
    return {code, KeyClass::Ascii, 0, 0, false, 0, 0, normal, shift, symbol};
}
// The symbol character is the shifted one.
constexpr KeyAssignment Ascii(std::uint8_t code, char normal, char shift) { return Ascii(code, normal, shift, shift); }
// The class is the whole assignment: the object made or looked up for it takes no arguments.
constexpr KeyAssignment Special(std::uint8_t code, KeyClass keyClass) { return {code, keyClass}; }

constexpr bool kExtended = true;
constexpr bool kNotExtended = false;

// Rows may not be skipped, swapped or repeated. A surplus row does not compile, and a missing one
// leaves a default row with code 0 at the end, which the check below rejects.
constexpr std::array<KeyAssignment, kLastKeyCode> kTable = {{
    Virt(1, 0x78),  // F9
    Virt(2, 0x79),  // F10
    Virt(3, 0x7A),  // F11
    Virt(4, 0x7B),  // F12
    Virt(5, 0x7C),  // F13
    Virt(6, 0x7D),  // F14
    Virt(7, 0x7E),  // F15
    Virt(8, 0x7F),  // F16
    Virt(9, 0x1B),  // Escape
    Special(10, KeyClass::Window),
    Oem(11, 0x92),
    Oem(12, 0x93),
    Oem(13, 0x94),
    Virt(14, 0x80),  // F17
    Virt(15, 0x81),  // F18
    Virt(16, 0x82),  // F19
    Virt(17, 0x83),  // F20
    Virt(18, 0x84),  // F21
    Virt(19, 0x85),  // F22
    Oem(20, 0xEA),
    Oem(21, 0xEB),
    Oem(22, 0xEC),
    Oem(23, 0xED),
    Oem(24, 0xEE),
    Oem(25, 0xEF),
    Oem(26, 0xF0),
    Oem(27, 0xF1),
    Oem(28, 0xF2),
    Oem(29, 0xF3),
    Oem(30, 0xF4),
    Oem(31, 0xF5),
    Num(32, 0x67, 0x24, kExtended),  // numpad 7; Home
    Num(33, 0x68, 0, kExtended),     // numpad 8; nothing
    Num(34, 0x69, 0x21, kExtended),  // numpad 9; Page Up
    Virt(35, 0x71),                  // F2
    Virt(36, 0x72),                  // F3
    Virt(37, 0x73),                  // F4
    Virt(38, 0x74),                  // F5
    Virt(39, 0x75),                  // F6
    Virt(40, 0x76),                  // F7
    Virt(41, 0x77),                  // F8
    Special(42, KeyClass::Enter),
    Num(43, 0x64, 0, kNotExtended),     // numpad 4; nothing
    Num(44, 0x65, 0, kExtended),        // numpad 5; nothing
    Num(45, 0x66, 0x09, kNotExtended),  // numpad 6; Tab
    Virt(46, 0x90),                     // Num Lock
    Ascii(47, 'q', 'Q', '!'),
    Ascii(48, 'w', 'W', '@'),
    Ascii(49, 'e', 'E', '#'),
    Ascii(50, 'r', 'R', '$'),
    Ascii(51, 't', 'T', '%'),
    Ascii(52, 'y', 'Y', '^'),
    Ascii(53, 'u', 'U', '&'),
    Ascii(54, 'i', 'I', '*'),
    Ascii(55, 'o', 'O', '('),
    Ascii(56, 'p', 'P', ')'),
    Special(57, KeyClass::Symbol),
    Cursor(58, 0x26, 0x21, 0, -1),      // Up; Page Up
    Num(59, 0x61, 0x23, kExtended),     // numpad 1; End
    Num(60, 0x62, 0x11, kNotExtended),  // numpad 2; Ctrl
    Num(61, 0x63, 0x22, kExtended),     // numpad 3; Page Down
    Virt(62, 0x12),                     // Alt
    Ascii(63, 'a', 'A', '\''),
    Ascii(64, 's', 'S', '`'),
    Ascii(65, 'd', 'D', '{'),
    Ascii(66, 'f', 'F', '}'),
    Ascii(67, 'g', 'G', '['),
    Ascii(68, 'h', 'H', ']'),
    Ascii(69, 'j', 'J', ':'),
    Ascii(70, 'k', 'K', ';'),
    Ascii(71, 'l', 'L', '"'),
    Ascii(72, '=', '+'),
    Cursor(73, 0x25, 0x24, -1, 0),   // Left; Home
    Cursor(74, 0x27, 0x23, 1, 0),    // Right; End
    Num(75, 0x60, 0x2D, kExtended),  // numpad 0; Insert
    Num(76, 0xBE, 0x2E, kExtended),  // period (not the numpad decimal); Delete
    Virt(77, 0x08),                  // Backspace
    Special(78, KeyClass::Shift),
    Ascii(79, 'z', 'Z', '\\'),
    Ascii(80, 'x', 'X', '>'),
    Ascii(81, 'c', 'C', '<'),
    Ascii(82, 'v', 'V', ','),
    Ascii(83, 'b', 'B', '.'),
    Ascii(84, 'n', 'N', '?'),
    Ascii(85, 'm', 'M', '/'),
    Ascii(86, '-', '_'),
    Special(87, KeyClass::Space),
    Cursor(88, 0x28, 0x22, 0, 1),  // Down; Page Down
    Special(89, KeyClass::SixDMouse),
}};

// Example: without the row for code 40, index 39 would hold code 41 where 40 is expected, and the
// result is false.
constexpr bool InCodeOrder() {
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        if (kTable[i].code != i + 1) return false;
    }
    return true;
}
static_assert(InCodeOrder(), "key assignments must list codes 1..89 in order");

}  // namespace

// The extern declaration in the header gives this const array external linkage. Its initializer is
// a constant expression, so the contents are in place before any dynamic initialization runs.
const std::array<KeyAssignment, kLastKeyCode> kKeyAssignments = kTable;

}  // namespace zel
