// The sticky modifiers and the window key: three objects of one key table
// whose state spans key events. Tapping a latch key engages it for the next key;
// holding it engages it for every key pressed meanwhile; tapping it twice
// cancels.
#pragma once

#include <cstdint>

#include "keys/KeyCode.h"

namespace zel {

// Where a latch stands, numbered 0 to 3.
enum class LatchState : std::int32_t {
    Idle = 0,
    Held = 1,         // the latch key is down and no other key used since
    Latched = 2,      // pressed and released with no other key in between
    HeldAndUsed = 3,  // another key was used while the latch key was down
};

class CToggleKey : public CKeyCode {
public:
    LatchState latchState = LatchState::Idle;

    bool IsEngaged() const { return latchState != LatchState::Idle; }
    // The upkeep another key's event performs on this latch; adds no record.
    // True when it ended the latch (state 2 to 0).
    bool ReleaseLatch(CInputBatch& batch, bool pressed);

protected:
    constexpr CToggleKey() = default;
    // The latch key's own press or release; true when it ended the latch
    // (state 2 or 3 to 0).
    bool OwnEvent(bool pressed);
};

class CShiftKey final : public CToggleKey {
public:
    constexpr CShiftKey() = default;

    // The latch upkeep, also releasing Shift when the latch ends.
    bool ReleaseLatch(CInputBatch& batch, bool pressed);
    void OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool shifted, bool symbolMode,
               bool numLock, bool mouseMode) override;

private:
    // How the press being held was taken: as the latch or, in symbol mode,
    // as Caps Lock. Its repeats and its release are taken the same way.
    enum class HeldAs : std::uint8_t { None, Latch, CapsLock };
    HeldAs heldAs = HeldAs::None;
};

class CSymbolKey final : public CToggleKey {
public:
    constexpr CSymbolKey() = default;

    void OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool shifted, bool symbolMode,
               bool numLock, bool mouseMode) override;
};

class CWindowKey final : public CKeyCode {
public:
    constexpr CWindowKey() = default;

    // Alt pressed by this key during the current hold of the symbol key.
    bool altHeld = false;

    // Returns altHeld and clears it.
    bool TakeAltHeld();
    void OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool shifted, bool symbolMode,
               bool numLock, bool mouseMode) override;

private:
    CKeyHold hold;
};

// The shift latch, symbol latch and window key of one key table. The table
// owns them and hands them to every key through KeyServices, so two tables
// keep apart.
class CLatches {
public:
    CShiftKey shiftKey;
    CSymbolKey symbolKey;
    CWindowKey windowKey;
};

}  // namespace zel
