// The translation of one key or key-switch event on the service main thread.
#include "keys/InputBatch.h"
#include "keys/KeyAssignments.h"
#include "keys/KeyTable.h"
#include "keys/Latches.h"
#include "keys/MouseSettings.h"
#include "keys/VirtualKeys.h"

namespace zel {
namespace {

constexpr std::uint8_t kReleaseBit = 0x80;
constexpr std::uint8_t kCodeMask = 0x7F;
constexpr std::int16_t kDownBit = 0x80;  // set with the high-order down bit
constexpr std::int16_t kToggledBit = 0x01;

}  // namespace

void CKeyTable::Dispatch(std::uint8_t keyCode) {
    const int code = keyCode & kCodeMask;
    const bool pressed = (keyCode & kReleaseBit) == 0;
    if (code < kFirstKeyCode || code > kLastKeyCode) return;
    down_.set(static_cast<std::size_t>(code), pressed);

    const KeyModifiers modifiers = SampleModifiers();
    const bool shiftLatched = latches.shiftKey.IsEngaged();
    const bool shifted = modifiers.shiftDown || modifiers.capsLockOn || shiftLatched;
    const bool mouseMode = mouseSettings.InMouseMode();
    const bool symbolMode = latches.symbolKey.IsEngaged();
    const KeyboardLayout layout = ForegroundLayout();
    // An engaged shift latch holds Shift down: it pressed Shift when it engaged.
    const KeyServices services{platform, mouseSettings, latches, modifiers.shiftDown || shiftLatched,
                               modifiers.capsLockOn};
    slots[code]->OnKey(services, layout, pressed, shifted, symbolMode, modifiers.numLockOn, mouseMode);
}

void CKeyTable::SetKeySwitch(bool on) {
    keySwitchOn_ = on;
    CInputBatch batch(platform, ForegroundLayout());
    batch.AddOemKey(kVkOemKeySwitch, false, on);
}

KeyModifiers CKeyTable::SampleModifiers() {
    KeyModifiers modifiers;
    modifiers.shiftDown = (platform.keyboard.GetKeyState(kVkShift) & kDownBit) != 0;
    modifiers.capsLockOn = (platform.keyboard.GetKeyState(kVkCapital) & kToggledBit) != 0;
    modifiers.numLockOn = (platform.keyboard.GetKeyState(kVkNumLock) & kToggledBit) != 0;
    return modifiers;
}

// The layout of the window the user works in; with no foreground window the
// thread id is 0 and the layout is the calling thread's own.
KeyboardLayout CKeyTable::ForegroundLayout() {
    std::uint32_t processId = 0;
    const ThreadId thread =
        platform.keyboard.GetWindowThreadProcessId(platform.keyboard.GetForegroundWindow(), &processId);
    return platform.keyboard.GetKeyboardLayout(thread);
}

}  // namespace zel
