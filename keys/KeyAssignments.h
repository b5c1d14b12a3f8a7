// The pendant's key assignment as data: for each key code 1..89 the class of
// its key object and the constructor arguments.
#pragma once

#include <array>
#include <cstdint>

namespace zel {

enum class KeyClass : std::uint8_t {
    Virt,    // virtualKey
    Oem,     // virtualKey
    Num,     // numpadKey; otherKey, otherExtended
    Cursor,  // arrowKey; symbolKey; dx, dy
    Ascii,   // normalChar; shiftChar; symbolChar
    Enter,
    Space,
    SixDMouse,
    Window,  // the table's own window key
    Symbol,  // the table's own symbol latch
    Shift,   // the table's own shift latch
};

struct KeyAssignment {
    std::uint8_t code = 0;
    KeyClass keyClass = KeyClass::Virt;
    std::uint16_t key = 0;       // virtualKey, numpadKey or arrowKey
    std::uint16_t otherKey = 0;  // otherKey or symbolKey
    bool extended = false;       // otherExtended
    std::int8_t dx = 0;
    std::int8_t dy = 0;
    char normalChar = 0;
    char shiftChar = 0;
    char symbolChar = 0;
};

inline constexpr int kFirstKeyCode = 1;
inline constexpr int kLastKeyCode = 89;

// Codes 1..89 in ascending order (index = code - 1).
extern const std::array<KeyAssignment, kLastKeyCode> kKeyAssignments;

}  // namespace zel
