// The key objects' common base: one virtual operation, OnKey, which turns one
// key event into records of a CInputBatch and keeps the latches up to date.
#pragma once

#include <array>
#include <cstdint>

#include "platform/Platform.h"

namespace zel {

class CInputBatch;
class CLatches;
class CMouseSettings;

// What a key object uses besides the event: the platform its batch delivers
// through, the service's mouse settings, the latches of its key table, and
// the keyboard state the event meets: whether Shift is down (the user's or
// the shift latch's) and whether Caps Lock is on.
struct KeyServices {
    Platform& platform;
    CMouseSettings& mouseSettings;
    CLatches& latches;
    bool shiftDown = false;
    bool capsLockOn = false;

    // Caps Lock is on while no Shift is down.
    bool CapsLockAlone() const { return capsLockOn && !shiftDown; }
};

class CKeyCode {
public:
    virtual ~CKeyCode() = default;

    virtual void OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool shifted, bool symbolMode,
                       bool numLock, bool mouseMode) = 0;

protected:
    constexpr CKeyCode() = default;
    CKeyCode(const CKeyCode&) = default;
    CKeyCode& operator=(const CKeyCode&) = default;

    // The upkeep another key's event performs: the shift latch, then the
    // symbol latch.
    static void LatchUpkeep(const KeyServices& services, CInputBatch& batch, bool pressed);
};

// What one press of a key sends and keeps down: up to six keys, buttons or
// characters, pressed in order and released in reverse order, and a mode tag
// for keys whose release does more than let go (a mouse-mode cursor key, a
// symbol-mode Enter). The first `tapped` of them are released again at the
// press, before the rest is pressed (a dead key and its modifiers, followed
// by the Space that completes it). A key remembers the output of its press so
// that the release lets go of exactly that, whatever changed in between.
// A lifted key is one that is down already and has to be up for the rest:
// its press is a key release and its release a key press (Shift, let up
// around a character the layout types without it).
struct KeyOutput {
    enum class Kind : std::uint8_t { Key, OemKey, Button, Character, LiftedKey };
    struct Held {
        Kind kind = Kind::Key;
        std::uint16_t code = 0;  // virtual key, mouse button index, or UTF-16 character
        bool extended = false;
        friend bool operator==(const Held&, const Held&) = default;
    };

    std::array<Held, 6> held{};
    std::uint8_t count = 0;
    std::uint8_t tapped = 0;
    std::uint8_t mode = 0;

    static KeyOutput Key(std::uint8_t vk, bool extended = false);
    static KeyOutput OemKey(std::uint8_t vk);
    static KeyOutput Button(std::uint8_t button);
    static KeyOutput Mode(std::uint8_t mode);  // holds no key

    void Add(Kind kind, std::uint16_t code, bool extended);
    // What was added so far is tapped at the press.
    void TapAll() { tapped = count; }
    void AddPresses(CInputBatch& batch) const;
    void AddReleases(CInputBatch& batch) const;

    friend bool operator==(const KeyOutput&, const KeyOutput&) = default;
};

// The output a key holds between its press and its release.
class CKeyHold {
public:
    const KeyOutput& Output() const { return output_; }

    // Before a press that sends `next`: lets go of what an earlier press
    // still holds when that differs (a repeat press in a changed context), so
    // that nothing stays down. Stores a copy of what was let go in `ended`.
    bool EndIfDifferent(CInputBatch& batch, const KeyOutput& next, KeyOutput* ended = nullptr);
    // After the press: `output` is held until the release.
    void Hold(const KeyOutput& output) {
        output_ = output;
        held_ = true;
    }
    // On a release: what to let go of. That is what the press holds, or
    // `current` (the output of the release's own context) when no press is
    // held. Forgets the hold.
    KeyOutput TakeForRelease(const KeyOutput& current);
    void Clear() { held_ = false; }

    // The usual press: ends a different earlier hold, presses `output` and
    // holds it until the release.
    void Press(CInputBatch& batch, const KeyOutput& output);
    // The usual release: lets go of what TakeForRelease(current) gives, and
    // returns that.
    KeyOutput Release(CInputBatch& batch, const KeyOutput& current);

private:
    bool held_ = false;
    KeyOutput output_;
};

}  // namespace zel
