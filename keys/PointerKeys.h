// The keys that become the mouse in mouse mode: the cursor keys move the
// pointer, Enter is the left button and Space the right one.
#pragma once

#include <cstdint>

#include "keys/KeyCode.h"

namespace zel {

class CCursorKey final : public CKeyCode {
public:
    CCursorKey(std::uint16_t arrowKey, std::uint16_t symbolKey, std::int32_t dx, std::int32_t dy)
        : arrowKey(arrowKey), symbolKey(symbolKey), dx(dx), dy(dy) {}
    void OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool shifted, bool symbolMode,
               bool numLock, bool mouseMode) override;

    std::uint16_t arrowKey;
    std::uint16_t symbolKey;
    std::int32_t dx;
    std::int32_t dy;
    // Presses in mouse mode since the last release in mouse mode.
    std::int32_t repeatCount = 0;

private:
    CKeyHold hold;
};

// Enter: VK_RETURN; the left button in mouse mode; in symbol mode its release
// switches mouse mode.
class CEnterKey final : public CKeyCode {
public:
    void OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool shifted, bool symbolMode,
               bool numLock, bool mouseMode) override;

private:
    CKeyHold hold;
};

// Space: VK_SPACE; the right button in mouse mode.
class CSpaceKey final : public CKeyCode {
public:
    void OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool shifted, bool symbolMode,
               bool numLock, bool mouseMode) override;

private:
    CKeyHold hold;
};

}  // namespace zel
