/*
 * Moves two latches through four states by table lookup and turns the changes into key records. A
 * latch's own key uses one pair of tables; events of other keys use the other pair through
 * ReleaseLatch. The objects reach each other through KeyServices: the window key presses Alt
 * during a symbol hold, and the symbol key releases it.
 */
#include "keys/Latches.h"

#include "keys/InputBatch.h"
#include "keys/VirtualKeys.h"

namespace zel {

namespace {

constexpr LatchState kIdle = LatchState::Idle;
constexpr LatchState kHeld = LatchState::Held;
constexpr LatchState kLatched = LatchState::Latched;
constexpr LatchState kUsed = LatchState::HeldAndUsed;

// Next latch state, indexed by the state 0..3.
constexpr LatchState kOwnPress[4] = {kHeld, kHeld, kLatched, kUsed};
// Two taps run Idle, Held, Latched, then the second press keeps Latched and its release gives
// Idle.
constexpr LatchState kOwnRelease[4] = {kIdle, kLatched, kIdle, kIdle};
constexpr LatchState kOtherPress[4] = {kIdle, kUsed, kLatched, kUsed};
// Latched survives another key's press and ends at its release, so the latch still applies while
// that key is down.
constexpr LatchState kOtherRelease[4] = {kIdle, kUsed, kIdle, kUsed};

// Moves `state` by a table; true when a latch that was on went to idle.
bool Step(LatchState& state, const LatchState (&next)[4]) {
    const auto index = static_cast<std::int32_t>(state);
    const std::int32_t from = (index >= 0 && index <= 3) ? index : 0;
    state = next[from];
    return from != 0 && state == kIdle;
}

}  // namespace

bool CToggleKey::ReleaseLatch(CInputBatch&, bool pressed) {
    return Step(latchState, pressed ? kOtherPress : kOtherRelease);
}

bool CToggleKey::OwnEvent(bool pressed) { return Step(latchState, pressed ? kOwnPress : kOwnRelease); }

bool CShiftKey::ReleaseLatch(CInputBatch& batch, bool pressed) {
    const bool ended = CToggleKey::ReleaseLatch(batch, pressed);
    if (ended) batch.AddKey(kVkShift, false, false);
    return ended;
}

void CShiftKey::OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool, bool symbolMode, bool,
                      bool) {
    CInputBatch batch(services.platform, layout);
    HeldAs as = heldAs;
    if (as == HeldAs::None) as = symbolMode ? HeldAs::CapsLock : HeldAs::Latch;
    // Example: pressed in symbol mode and released after it ended, the key still sends Caps Lock
    // up and leaves its latch untouched.
    heldAs = pressed ? as : HeldAs::None;

    if (as == HeldAs::CapsLock) {
        batch.AddKey(kVkCapital, false, pressed);
    } else if (pressed) {
        // Read before OwnEvent changes the state; in the other states Shift is down already.
        const bool wasIdle = latchState == LatchState::Idle;
        OwnEvent(true);
        if (wasIdle) batch.AddKey(kVkShift, false, true);
    } else if (OwnEvent(false)) {
        batch.AddKey(kVkShift, false, false);
    }
    // LatchUpkeep would also count this event as another key's use of the shift latch, so just the
    // symbol latch is moved.
    services.latches.symbolKey.ReleaseLatch(batch, pressed);
}

void CSymbolKey::OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool, bool, bool, bool) {
    CInputBatch batch(services.platform, layout);
    // TakeAltHeld runs only when the latch ended; otherwise Alt stays marked for a later release.
    if (OwnEvent(pressed) && services.latches.windowKey.TakeAltHeld()) batch.AddKey(kVkMenu, false, false);
    services.latches.shiftKey.ReleaseLatch(batch, pressed);
}

bool CWindowKey::TakeAltHeld() {
    const bool was = altHeld;
    altHeld = false;
    return was;
}

void CWindowKey::OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool, bool symbolMode, bool,
                       bool) {
    CInputBatch batch(services.platform, layout);
    const KeyOutput output = symbolMode ? KeyOutput::OemKey(kVkOemWindowKey) : KeyOutput::Key(kVkF24);
    if (pressed) {
        hold.EndIfDifferent(batch, output);
        // The upkeep below turns Held into HeldAndUsed, so a repeat press adds no second Alt, and
        // the symbol key's release then ends the latch and lets Alt go.
        if (symbolMode && services.latches.symbolKey.latchState == LatchState::Held) {
            altHeld = true;
            batch.AddKey(kVkMenu, false, true);
        }
        output.AddPresses(batch);
        hold.Hold(output);
    } else {
        hold.Release(batch, output);
    }
    LatchUpkeep(services, batch, pressed);
}

}  // namespace zel
