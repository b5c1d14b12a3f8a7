/*
 * Turns a press or release into one virtual key, sent through an input batch built for the given
 * layout. The 6D mouse key stops there; the others then pass the same batch to LatchUpkeep, after
 * their own key has been added.
 */
#include "keys/VirtKeys.h"

#include "keys/InputBatch.h"
#include "keys/VirtualKeys.h"

namespace zel {

void CVirtKey::OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool, bool, bool, bool) {
    CInputBatch batch(services.platform, layout);
    batch.AddKey(static_cast<std::uint8_t>(virtualKey), false, pressed);
    LatchUpkeep(services, batch, pressed);
}

void COEMKey::OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool, bool, bool, bool) {
    CInputBatch batch(services.platform, layout);
    batch.AddOemKey(static_cast<std::uint8_t>(virtualKey), false, pressed);
    LatchUpkeep(services, batch, pressed);
}

void CNumKey::OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool, bool, bool numLock, bool) {
    CInputBatch batch(services.platform, layout);
    // Num Lock is looked at on each call and may change while the key is down, so a release can
    // work out another output than its press did. Both therefore go through hold instead of
    // straight into the batch.
    const KeyOutput output = numLock ? KeyOutput::Key(static_cast<std::uint8_t>(numpadKey))
                                     : KeyOutput::Key(static_cast<std::uint8_t>(otherKey), otherExtended);
    if (pressed) {
        hold.Press(batch, output);
    } else {
        hold.Release(batch, output);
    }
    LatchUpkeep(services, batch, pressed);
}

void C6dMouseKey::OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool, bool, bool, bool) {
    CInputBatch batch(services.platform, layout);
    batch.AddOemKey(kVkOem6dMouse, false, pressed);
}

}  // namespace zel
