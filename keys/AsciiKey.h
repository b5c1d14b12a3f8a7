// A key that types a character: one for normal, shifted and symbol mode,
// turned into a virtual key and the modifiers it needs by the foreground
// window's keyboard layout.
#pragma once

#include "keys/KeyCode.h"

namespace zel {

class CAsciiKey final : public CKeyCode {
public:
    CAsciiKey(char normalChar, char shiftChar, char symbolChar)
        : normalChar(normalChar), shiftChar(shiftChar), symbolChar(symbolChar) {}
    // The symbol character is the shifted one.
    CAsciiKey(char normalChar, char shiftChar) : CAsciiKey(normalChar, shiftChar, shiftChar) {}

    void OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool shifted, bool symbolMode,
               bool numLock, bool mouseMode) override;

    char normalChar;
    char shiftChar;
    char symbolChar;
    // The modifiers the last press added, released after the key.
    bool addedShift = false;
    bool addedCtrl = false;
    bool addedAlt = false;
    // The last press let up the Shift that was down around its key.
    bool liftedShift = false;

private:
    CKeyHold hold;
};

}  // namespace zel
