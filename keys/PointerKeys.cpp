/*
 * Gives the cursor keys, Enter and Space their normal and mouse-mode actions. Each event chooses
 * an output from the current modes, presses or releases it through the key's CKeyHold, and then
 * updates the latches. A mode tag replaces the key where a press leaves nothing down, and tells
 * the release what to finish.
 */
#include "keys/PointerKeys.h"

#include "keys/InputBatch.h"
#include "keys/MouseSettings.h"
#include "keys/VirtualKeys.h"

namespace zel {
namespace {

// Mode tags of a held press that holds no key.
constexpr std::uint8_t kMovingPointer = 1;   // a cursor key in mouse mode
constexpr std::uint8_t kSwitchingMouse = 2;  // Enter in symbol mode

constexpr std::uint8_t kLeftButton = 0;
constexpr std::uint8_t kRightButton = 2;

}  // namespace

void CCursorKey::OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool, bool symbolMode, bool,
                       bool mouseMode) {
    CInputBatch batch(services.platform, layout);
    const KeyOutput output = mouseMode
                                 ? KeyOutput::Mode(kMovingPointer)
                                 : KeyOutput::Key(static_cast<std::uint8_t>(symbolMode ? symbolKey : arrowKey), true);
    if (pressed) {
        KeyOutput ended;
        // A repeat in mouse mode has an equal output, so the count keeps rising; a change to a key
        // output ends the run.
        if (hold.EndIfDifferent(batch, output, &ended) && ended.mode == kMovingPointer) repeatCount = 0;
        if (mouseMode) {
            ++repeatCount;
            // With the default settings, counts 1 to 5 give 1 and count 6 gives 2, so a key with
            // dx -1 then moves by -2.
            const std::int32_t m = services.mouseSettings.SpeedFor(repeatCount);
            batch.AddMouseMove(dx * m, dy * m);
        } else {
            output.AddPresses(batch);
        }
        hold.Hold(output);
    } else {
        const KeyOutput released = hold.Release(batch, output);
        if (released.mode == kMovingPointer) repeatCount = 0;
    }
    LatchUpkeep(services, batch, pressed);
}

void CEnterKey::OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool, bool symbolMode, bool,
                      bool mouseMode) {
    CInputBatch batch(services.platform, layout);
    const KeyOutput output = symbolMode  ? KeyOutput::Mode(kSwitchingMouse)
                             : mouseMode ? KeyOutput::Button(kLeftButton)
                                         : KeyOutput::Key(kVkReturn);
    if (pressed) {
        hold.Press(batch, output);
    } else {
        const KeyOutput released = hold.Release(batch, output);
        // The tag comes from the press, so the switch happens even if symbol mode ended before the
        // release. A Return pressed before symbol mode began is let go without switching.
        if (released.mode == kSwitchingMouse) services.mouseSettings.ToggleMouseMode();
    }
    LatchUpkeep(services, batch, pressed);
}

void CSpaceKey::OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool, bool, bool,
                      bool mouseMode) {
    CInputBatch batch(services.platform, layout);
    const KeyOutput output = mouseMode ? KeyOutput::Button(kRightButton) : KeyOutput::Key(kVkSpace);
    if (pressed) {
        hold.Press(batch, output);
    } else {
        // A right button pressed in mouse mode comes up here even if the mode has changed since.
        hold.Release(batch, output);
    }
    LatchUpkeep(services, batch, pressed);
}

}  // namespace zel
