#include "keys/AsciiKey.h"

#include "keys/InputBatch.h"
#include "keys/VirtualKeys.h"
#include "platform/Cp1252.h"

namespace zel {
namespace {

constexpr std::uint16_t kNeedsShift = 0x100;
constexpr std::uint16_t kNeedsCtrl = 0x200;
constexpr std::uint16_t kNeedsAlt = 0x400;
constexpr std::uint16_t kModifierBits = kNeedsShift | kNeedsCtrl | kNeedsAlt;
constexpr std::uint16_t kCannotType = 0xFFFF;

// How the layout types a character: a key with its modifiers, a dead key
// (which the Space after it turns into the character), or no key at all.
struct Typing {
    enum class Way : std::uint8_t { Key, DeadKey, Character };
    Way way = Way::Key;
    std::uint16_t code = 0;  // the VkKeyScanExA answer
};

Typing TypingOf(IKeyboard& keyboard, KeyboardLayout layout, char character) {
    const auto code = static_cast<std::uint16_t>(keyboard.VkKeyScanEx(character, layout));
    if (code == kCannotType) return {Typing::Way::Character, code};
    const auto vk = static_cast<std::uint8_t>(code & 0xFF);
    const bool dead = keyboard.KeyCharacter(vk, code & kModifierBits, false, layout) == kKeyIsDead;
    return {dead ? Typing::Way::DeadKey : Typing::Way::Key, code};
}

// With Caps Lock on and no Shift down, whether the key needs a Shift of its
// own to type the character: the layout's answer, unless Caps Lock changes
// what the key types (it shifts letters, on some layouts more keys) and the
// other choice gives the character. When the layout cannot tell, `otherwise`.
bool ShiftUnderCapsLock(IKeyboard& keyboard, KeyboardLayout layout, char character, std::uint16_t code,
                        bool otherwise) {
    const auto vk = static_cast<std::uint8_t>(code & 0xFF);
    const auto others = static_cast<std::uint16_t>(code & (kNeedsCtrl | kNeedsAlt));
    const bool layoutShift = (code & kNeedsShift) != 0;
    const auto wanted = static_cast<std::int32_t>(Cp1252ToUnicode(static_cast<unsigned char>(character)));
    auto types = [&](bool shift) {
        return keyboard.KeyCharacter(vk, static_cast<std::uint16_t>(others | (shift ? kNeedsShift : 0)), true,
                                     layout) == wanted;
    };
    if (types(layoutShift)) return layoutShift;
    if (types(!layoutShift)) return !layoutShift;
    return otherwise;
}

// With Shift down (the user's or the shift latch's) and a character whose key
// the layout types without Shift, whether that Shift is in the way: with it
// the key types something else, without it the character. Where the layout
// cannot tell, Shift is left as it is.
bool ShiftInTheWay(IKeyboard& keyboard, KeyboardLayout layout, char character, const Typing& typing, bool capsLockOn) {
    const auto vk = static_cast<std::uint8_t>(typing.code & 0xFF);
    const auto others = static_cast<std::uint16_t>(typing.code & (kNeedsCtrl | kNeedsAlt));
    const auto wanted = static_cast<std::int32_t>(Cp1252ToUnicode(static_cast<unsigned char>(character)));
    const bool dead = typing.way == Typing::Way::DeadKey;
    auto types = [&](bool shift) {
        const std::int32_t answer = keyboard.KeyCharacter(
            vk, static_cast<std::uint16_t>(others | (shift ? kNeedsShift : 0)), capsLockOn, layout);
        return answer == wanted || (dead && answer == kKeyIsDead);
    };
    return !types(true) && types(false);
}

// Modifiers in press order, then the key; released in the reverse order. A
// dead key is tapped with its modifiers and followed by Space. A lifted Shift
// is let up first and the whole is tapped at the press, so that Shift is
// down again as it was before anything else comes.
KeyOutput OutputFor(const Typing& typing, bool liftShift, bool shift, bool ctrl, bool alt, char character) {
    KeyOutput output;
    if (typing.way == Typing::Way::Character) {
        output.Add(KeyOutput::Kind::Character,
                   static_cast<std::uint16_t>(Cp1252ToUnicode(static_cast<unsigned char>(character))), false);
        return output;
    }
    if (liftShift) output.Add(KeyOutput::Kind::LiftedKey, kVkShift, false);
    if (shift) output.Add(KeyOutput::Kind::Key, kVkShift, false);
    if (ctrl) output.Add(KeyOutput::Kind::Key, kVkControl, false);
    if (alt) output.Add(KeyOutput::Kind::Key, kVkMenu, false);
    output.Add(KeyOutput::Kind::Key, static_cast<std::uint8_t>(typing.code & 0xFF), false);
    if (typing.way == Typing::Way::DeadKey) {
        output.TapAll();
        output.Add(KeyOutput::Kind::Key, kVkSpace, false);
    } else if (liftShift) {
        output.TapAll();
    }
    return output;
}

}  // namespace

void CAsciiKey::OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool shifted, bool symbolMode,
                      bool, bool) {
    CInputBatch batch(services.platform, layout);
    IKeyboard& keyboard = services.platform.keyboard;
    const char character = symbolMode ? symbolChar : (shifted ? shiftChar : normalChar);
    const Typing typing = TypingOf(keyboard, layout, character);
    const bool onKey = typing.way != Typing::Way::Character;

    if (pressed) {
        // A character chosen because of Shift gets no Shift of its own; with
        // Caps Lock the only Shift, the layout's Caps Lock decides. A Shift
        // that is down is let up around a character the layout types
        // without it.
        const bool usual = onKey && (typing.code & kNeedsShift) && (!shifted || symbolMode);
        addedShift = onKey && services.CapsLockAlone()
                         ? ShiftUnderCapsLock(keyboard, layout, character, typing.code, usual)
                         : usual;
        liftedShift = onKey && services.shiftDown && (typing.code & kNeedsShift) == 0 &&
                      ShiftInTheWay(keyboard, layout, character, typing, services.capsLockOn);
        addedCtrl = onKey && (typing.code & kNeedsCtrl);
        addedAlt = onKey && (typing.code & kNeedsAlt);
        hold.Press(batch, OutputFor(typing, liftedShift, addedShift, addedCtrl, addedAlt, character));
    } else {
        hold.Release(batch, OutputFor(typing, liftedShift, addedShift, addedCtrl, addedAlt, character));
    }
    LatchUpkeep(services, batch, pressed);
}

}  // namespace zel
