// Letting go of everything the pendant holds down, when the service stops.
#include "keys/InputBatch.h"
#include "keys/KeyAssignments.h"
#include "keys/KeyTable.h"
#include "keys/VirtualKeys.h"

namespace zel {

void CKeyTable::ReleaseAllHeld() {
    // Each key's own release lets go of exactly what its press sent.
    for (int code = kFirstKeyCode; code <= kLastKeyCode; ++code) {
        if (down_.test(static_cast<std::size_t>(code))) Dispatch(static_cast<std::uint8_t>(code | 0x80));
    }
    CInputBatch batch(platform, ForegroundLayout());
    if (latches.windowKey.TakeAltHeld()) batch.AddKey(kVkMenu, false, false);
    // An engaged shift latch holds Shift down (a Caps Lock press in symbol
    // mode went with its key's release above).
    if (latches.shiftKey.latchState != LatchState::Idle) batch.AddKey(kVkShift, false, false);
    latches.shiftKey.latchState = LatchState::Idle;
    latches.symbolKey.latchState = LatchState::Idle;
    if (keySwitchOn_) {
        keySwitchOn_ = false;
        batch.AddOemKey(kVkOemKeySwitch, false, false);
    }
}

}  // namespace zel
