/*
 * Turns the assignment rows into key objects and answers lookups by key code. Construction fills
 * two arrays indexed by code: one owns the objects made for the rows, the other holds plain
 * pointers to those or to the table's own latches. Lookups use the plain pointers, so callers need
 * not know who owns an object.
 */
#include "keys/KeyTable.h"

#include "keys/AsciiKey.h"
#include "keys/KeyAssignments.h"
#include "keys/Latches.h"
#include "keys/PointerKeys.h"
#include "keys/VirtKeys.h"

namespace zel {
namespace {

std::unique_ptr<CKeyCode> Make(const KeyAssignment& a) {
    switch (a.keyClass) {
        case KeyClass::Virt:
            return std::make_unique<CVirtKey>(a.key);
        case KeyClass::Oem:
            return std::make_unique<COEMKey>(a.key);
        case KeyClass::Num:
            return std::make_unique<CNumKey>(a.key, a.otherKey, a.extended);
        case KeyClass::Cursor:
            return std::make_unique<CCursorKey>(a.key, a.otherKey, a.dx, a.dy);
        case KeyClass::Ascii:
            return std::make_unique<CAsciiKey>(a.normalChar, a.shiftChar, a.symbolChar);
        case KeyClass::Enter:
            return std::make_unique<CEnterKey>();
        case KeyClass::Space:
            return std::make_unique<CSpaceKey>();
        case KeyClass::SixDMouse:
            return std::make_unique<C6dMouseKey>();
        case KeyClass::Window:
        // These three are members of CLatches, so nothing is allocated; the null result sends the
        // constructor to LatchFor.
        case KeyClass::Symbol:
        case KeyClass::Shift:
            break;
    }
    return nullptr;
}

CKeyCode* LatchFor(CLatches& latches, KeyClass keyClass) {
    switch (keyClass) {
        case KeyClass::Window:
            return &latches.windowKey;
        case KeyClass::Symbol:
            return &latches.symbolKey;
        case KeyClass::Shift:
            return &latches.shiftKey;
        default:
            return nullptr;
    }
}

}  // namespace

CKeyTable::CKeyTable(Platform& platform, CMouseSettings& mouseSettings)
    : platform(platform), mouseSettings(mouseSettings) {
    // Codes start at 1, so index 0 keeps its null pointer in both arrays.
    for (const KeyAssignment& assignment : kKeyAssignments) {
        owned[assignment.code] = Make(assignment);
        slots[assignment.code] =
            owned[assignment.code] ? owned[assignment.code].get() : LatchFor(latches, assignment.keyClass);
    }
}

CKeyTable::~CKeyTable() = default;

CKeyCode* CKeyTable::Slot(int code) const {
    if (code < 0 || code >= kSlotCount) return nullptr;
    return slots[code];
}

int CKeyTable::OwnedCount() const {
    int n = 0;
    // The 89 rows less those for the window, symbol and shift keys give 86.
    for (const auto& object : owned) n += object ? 1 : 0;
    return n;
}

}  // namespace zel
