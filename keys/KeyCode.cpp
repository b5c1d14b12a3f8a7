/*
 * Carries a key's output from press to release. A key describes what it sends as a KeyOutput,
 * CKeyHold keeps a copy of it from the press on, and the release undoes that copy rather than what
 * the current modes would give. Records enter the event's CInputBatch in the order they are added.
 */
#include "keys/KeyCode.h"

#include "keys/InputBatch.h"
#include "keys/Latches.h"

namespace zel {

// Call this after adding the key's own records: a Shift release it adds has to come behind them.
void CKeyCode::LatchUpkeep(const KeyServices& services, CInputBatch& batch, bool pressed) {
    services.latches.shiftKey.ReleaseLatch(batch, pressed);
    services.latches.symbolKey.ReleaseLatch(batch, pressed);
}

KeyOutput KeyOutput::Key(std::uint8_t vk, bool extended) {
    KeyOutput output;
    output.Add(Kind::Key, vk, extended);
    return output;
}

KeyOutput KeyOutput::OemKey(std::uint8_t vk) {
    KeyOutput output;
    output.Add(Kind::OemKey, vk, false);
    return output;
}

KeyOutput KeyOutput::Button(std::uint8_t button) {
    KeyOutput output;
    output.Add(Kind::Button, button, false);
    return output;
}

KeyOutput KeyOutput::Mode(std::uint8_t mode) {
    KeyOutput output;
    output.mode = mode;
    return output;
}

// Beyond six items an addition is ignored and `count` stays at 6, which keeps the loops over
// `held` within the array.
void KeyOutput::Add(Kind kind, std::uint16_t code, bool extended) {
    if (count < held.size()) held[count++] = Held{kind, code, extended};
}

namespace {

void AddOne(CInputBatch& batch, const KeyOutput::Held& held, bool pressed) {
    switch (held.kind) {
        case KeyOutput::Kind::Key:
            batch.AddKey(static_cast<std::uint8_t>(held.code), held.extended, pressed);
            break;
        case KeyOutput::Kind::OemKey:
            batch.AddOemKey(static_cast<std::uint8_t>(held.code), held.extended, pressed);
            break;
        case KeyOutput::Kind::Button:
            batch.AddMouseButton(pressed, held.code);
            break;
        case KeyOutput::Kind::Character:
            batch.AddCharacter(held.code, pressed);
            break;
        case KeyOutput::Kind::LiftedKey:
            batch.AddKey(static_cast<std::uint8_t>(held.code), held.extended, !pressed);
            break;
    }
}

}  // namespace

void KeyOutput::AddPresses(CInputBatch& batch) const {
    for (std::uint8_t i = 0; i < count; ++i) {
        AddOne(batch, held[i], true);
        // With tapped 2 and count 3 the order is press 0, press 1, release 1, release 0, press 2.
        // With tapped 0 this never matches.
        if (i + 1 == tapped) {
            for (std::uint8_t j = tapped; j > 0; --j) AddOne(batch, held[j - 1], false);
        }
    }
}

// Stops at `tapped`, since the items below it already went up during the press.
void KeyOutput::AddReleases(CInputBatch& batch) const {
    for (std::uint8_t i = count; i > tapped; --i) AddOne(batch, held[i - 1], false);
}

bool CKeyHold::EndIfDifferent(CInputBatch& batch, const KeyOutput& next, KeyOutput* ended) {
    // An equal output stays held, so a repeat press just sends its presses again.
    if (!held_ || output_ == next) return false;
    output_.AddReleases(batch);
    if (ended) *ended = output_;
    held_ = false;
    return true;
}

KeyOutput CKeyHold::TakeForRelease(const KeyOutput& current) {
    const bool was = held_;
    held_ = false;
    return was ? output_ : current;
}

void CKeyHold::Press(CInputBatch& batch, const KeyOutput& output) {
    EndIfDifferent(batch, output);
    output.AddPresses(batch);
    Hold(output);
}

KeyOutput CKeyHold::Release(CInputBatch& batch, const KeyOutput& current) {
    const KeyOutput released = TakeForRelease(current);
    released.AddReleases(batch);
    return released;
}

}  // namespace zel
