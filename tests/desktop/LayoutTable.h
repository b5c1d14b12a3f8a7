// The layout table the desktop backends share: every character code of the
// key table in six contexts, each typed through a backend and read back as
// the text a program would get.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "keys/KeyAssignments.h"

namespace zel::test {

enum LayoutContext { kPlain, kShifted, kShiftHeld, kCaps, kSymbol, kCapsSymbol };
inline const char* const kLayoutContextNames[] = {"plain", "shifted", "shift held", "caps", "symbol", "caps+symbol"};

// The character on the key's label in a context.
inline char LabelOf(const KeyAssignment& a, LayoutContext context) {
    switch (context) {
        case kPlain:
            return a.normalChar;
        case kShifted:
        case kShiftHeld:
        case kCaps:
            return a.shiftChar;
        default:
            return a.symbolChar;
    }
}

inline bool IsModifierKeysym(const std::string& name) {
    for (const char* m : {"Shift_L", "Shift_R", "Control_L", "Control_R", "Alt_L", "Alt_R", "ISO_Level3_Shift",
                          "Mode_switch", "Caps_Lock", "Meta_L"}) {
        if (name == m) return true;
    }
    return false;
}

// The spacing character a dead key and Space make.
inline char32_t DeadKeyCharacter(const std::string& name) {
    struct Entry {
        const char* name;
        char32_t c;
    };
    static const Entry kEntries[] = {{"dead_circumflex", U'^'},
                                     {"dead_grave", U'`'},
                                     {"dead_acute", U'\''},
                                     {"dead_diaeresis", U'"'},
                                     {"dead_tilde", U'~'}};
    for (const Entry& e : kEntries) {
        if (name == e.name) return e.c;
    }
    return 0;
}

// The text of key presses given by their keysym names: modifiers left out,
// a dead key followed by Space taken as its accent, each other keysym's
// character from `character` (0: none, shown as '?').
inline std::u32string TextOfPresses(const std::vector<std::string>& presses,
                                    const std::function<char32_t(const std::string&)>& character) {
    std::u32string out;
    for (std::size_t i = 0; i < presses.size(); ++i) {
        if (IsModifierKeysym(presses[i])) continue;
        if (char32_t dead = DeadKeyCharacter(presses[i]); dead && i + 1 < presses.size() && presses[i + 1] == "space") {
            out += dead;
            ++i;
            continue;
        }
        const char32_t c = character(presses[i]);
        out += c ? c : U'?';
    }
    return out;
}

// ASCII as it is, anything else as U+XXXX.
inline std::string Printable(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[16];
            std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(c));
            out += hex;
        }
    }
    return out;
}

// What a backend's fixture does for the table.
class LayoutDriver {
public:
    virtual ~LayoutDriver() = default;
    virtual void Tap(int code) = 0;            // a pendant key pressed and released
    virtual void SetShiftHeld(bool down) = 0;  // Shift on the desktop's own keyboard
    virtual void SetCapsLock(bool on) = 0;     // Caps Lock as desktop and key table see it
    virtual std::u32string Text() = 0;         // what the keys since the last call typed
    virtual void BeforeKey() {}                // just before the key under test
};

// Every character code in every context: the latch or Shift for the
// context, then the key, then `check` with the text it typed.
inline void ForEveryCharacter(
    LayoutDriver& driver,
    const std::function<void(const KeyAssignment&, LayoutContext, const std::u32string&)>& check) {
    for (int c = kPlain; c <= kCapsSymbol; ++c) {
        const auto context = static_cast<LayoutContext>(c);
        driver.SetCapsLock(context == kCaps || context == kCapsSymbol);
        for (const KeyAssignment& a : kKeyAssignments) {
            if (a.keyClass != KeyClass::Ascii) continue;
            if (context == kShifted) driver.Tap(78);
            if (context == kShiftHeld) driver.SetShiftHeld(true);
            if (context == kSymbol || context == kCapsSymbol) driver.Tap(57);
            driver.Text();  // the latch taps type nothing of their own
            driver.BeforeKey();
            driver.Tap(a.code);
            if (context == kShiftHeld) driver.SetShiftHeld(false);
            check(a, context, driver.Text());
        }
    }
    driver.SetCapsLock(false);
    driver.Text();
}

}  // namespace zel::test
