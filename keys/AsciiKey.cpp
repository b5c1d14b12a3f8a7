#include "keys/AsciiKey.h"

#include "keys/InputBatch.h"
#include "keys/VirtualKeys.h"

namespace zel {
namespace {

constexpr std::uint16_t kNeedsShift = 0x100;
constexpr std::uint16_t kNeedsCtrl = 0x200;
constexpr std::uint16_t kNeedsAlt = 0x400;
constexpr std::uint16_t kCannotType = 0xFFFF;

// Modifiers in press order, then the key; released in the reverse order.
KeyOutput OutputFor(bool shift, bool ctrl, bool alt, bool typeable, std::uint16_t code) {
    KeyOutput output;
    if (shift) output.Add(KeyOutput::Kind::Key, kVkShift, false);
    if (ctrl) output.Add(KeyOutput::Kind::Key, kVkControl, false);
    if (alt) output.Add(KeyOutput::Kind::Key, kVkMenu, false);
    if (typeable) output.Add(KeyOutput::Kind::Key, static_cast<std::uint8_t>(code & 0xFF), false);
    return output;
}

}  // namespace

void CAsciiKey::OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool shifted,
                      bool symbolMode, bool, bool) {
    CInputBatch batch(services.platform, layout);
    const char character = symbolMode ? symbolChar : (shifted ? shiftChar : normalChar);
    const auto code = static_cast<std::uint16_t>(services.platform.keyboard.VkKeyScanEx(character, layout));
    // A character the layout cannot type sends nothing at all.
    const bool typeable = code != kCannotType;

    if (pressed) {
        // A character chosen because of Shift gets no Shift of its own.
        addedShift = typeable && (code & kNeedsShift) && (!shifted || symbolMode);
        addedCtrl = typeable && (code & kNeedsCtrl);
        addedAlt = typeable && (code & kNeedsAlt);
        const KeyOutput output = OutputFor(addedShift, addedCtrl, addedAlt, typeable, code);
        hold.Press(batch, output);
    } else {
        const KeyOutput own = typeable ? OutputFor(addedShift, addedCtrl, addedAlt, true, code) : KeyOutput();
        hold.Release(batch, own);
    }
    LatchUpkeep(services, batch, pressed);
}

}  // namespace zel
