// The key table: one key object per pendant key code 1..89, and the
// translation of key and key-switch events that the service main thread's
// message loop hands in.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>

#include "keys/KeyCode.h"
#include "keys/Latches.h"
#include "platform/Platform.h"

namespace zel {

class CMouseSettings;

struct KeyModifiers {
    bool shiftDown = false;
    bool capsLockOn = false;
    bool numLockOn = false;
};

class CKeyTable {
public:
    static constexpr int kSlotCount = 90;

    // Creates the 86 owned key objects and points codes 10, 57 and 78 at the
    // table's own window key, symbol latch and shift latch, which start idle.
    // `mouseSettings` is only used once keys arrive, so it may still be under
    // construction.
    CKeyTable(Platform& platform, CMouseSettings& mouseSettings);
    ~CKeyTable();
    CKeyTable(const CKeyTable&) = delete;
    CKeyTable& operator=(const CKeyTable&) = delete;

    // One key code byte: bit 7 set for a release, the low seven bits the
    // code; codes outside 1..89 are ignored.
    void Dispatch(std::uint8_t keyCode);
    // The key switch: a press (on) or release (off) of the OEM key 0xE9.
    void SetKeySwitch(bool on);
    // At a stop: lets go of everything still down on the desktop, the keys
    // and buttons of every code pressed and not released, the Shift and Alt
    // the latches hold and the key switch, and leaves the latches idle.
    void ReleaseAllHeld();
    // Shift down, Caps Lock on, Num Lock on, as the keyboard state says.
    KeyModifiers SampleModifiers();

    // The object for a code; null for 0 and for codes outside the table.
    CKeyCode* Slot(int code) const;
    // The number of objects the table owns (the latches are not among them).
    int OwnedCount() const;
    // The table's shift latch, symbol latch and window key.
    CLatches& Latches() { return latches; }

private:
    KeyboardLayout ForegroundLayout();

    Platform& platform;
    CMouseSettings& mouseSettings;
    CLatches latches;
    std::array<CKeyCode*, kSlotCount> slots{};
    std::array<std::unique_ptr<CKeyCode>, kSlotCount> owned;
    std::bitset<kSlotCount> down_;  // codes pressed and not yet released
    bool keySwitchOn_ = false;
};

}  // namespace zel
