#include "keys/Latches.h"

#include "keys/InputBatch.h"
#include "keys/VirtualKeys.h"

namespace zel {

namespace {

// Next latch state, indexed by the state 0..3.
constexpr std::int32_t kOwnPress[4] = {1, 1, 2, 3};
constexpr std::int32_t kOwnRelease[4] = {0, 2, 0, 0};
constexpr std::int32_t kOtherPress[4] = {0, 3, 2, 3};
constexpr std::int32_t kOtherRelease[4] = {0, 3, 0, 3};

// Moves `state` by a table; true when a latch that was on went to 0.
bool Step(std::int32_t& state, const std::int32_t (&next)[4]) {
    const std::int32_t from = (state >= 0 && state <= 3) ? state : 0;
    state = next[from];
    return from != 0 && state == 0;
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

void CShiftKey::OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool, bool symbolMode,
                      bool, bool) {
    CInputBatch batch(services.platform, layout);
    HeldAs as = heldAs;
    if (as == HeldAs::None) as = symbolMode ? HeldAs::CapsLock : HeldAs::Latch;
    heldAs = pressed ? as : HeldAs::None;

    if (as == HeldAs::CapsLock) {
        batch.AddKey(kVkCapital, false, pressed);
    } else if (pressed) {
        const bool wasIdle = latchState == 0;
        OwnEvent(true);
        if (wasIdle) batch.AddKey(kVkShift, false, true);
    } else if (OwnEvent(false)) {
        batch.AddKey(kVkShift, false, false);
    }
    services.latches.symbolKey.ReleaseLatch(batch, pressed);
}

void CSymbolKey::OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool, bool, bool, bool) {
    CInputBatch batch(services.platform, layout);
    if (OwnEvent(pressed) && services.latches.windowKey.TakeAltHeld()) batch.AddKey(kVkMenu, false, false);
    services.latches.shiftKey.ReleaseLatch(batch, pressed);
}

bool CWindowKey::TakeAltHeld() {
    const bool was = altHeld;
    altHeld = false;
    return was;
}

void CWindowKey::OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool, bool symbolMode,
                       bool, bool) {
    CInputBatch batch(services.platform, layout);
    const KeyOutput output = symbolMode ? KeyOutput::OemKey(kVkOemWindowKey) : KeyOutput::Key(kVkF24);
    if (pressed) {
        hold.EndIfDifferent(batch, output);
        if (symbolMode && services.latches.symbolKey.latchState == 1) {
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
