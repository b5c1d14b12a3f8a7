// Evdev events to remote-desktop keysyms, by the agent's own keymap.
#include <cstdio>

#include "platform/posix/agent/backends/RemoteDesktopInput.h"

#ifdef ZEL_HAVE_XKBCOMMON
#include <xkbcommon/xkbcommon.h>
#endif

namespace zel::posix {

#ifdef ZEL_HAVE_XKBCOMMON
namespace {

constexpr std::uint32_t kEvdevOffset = 8;  // XKB keycode = evdev code + 8

struct ModifierRow {
    xkb_keysym_t keysym;
    bool latent;  // level shifts: the compositor adds them for printable keysyms
    bool lock;    // locks: followed here only, never toggled at the compositor
};

const ModifierRow kModifiers[] = {
    {XKB_KEY_Shift_L, true, false},          {XKB_KEY_Shift_R, true, false},
    {XKB_KEY_ISO_Level3_Shift, true, false}, {XKB_KEY_ISO_Level5_Shift, true, false},
    {XKB_KEY_Mode_switch, true, false},      {XKB_KEY_Caps_Lock, false, true},
    {XKB_KEY_Shift_Lock, false, true},       {XKB_KEY_Num_Lock, false, true},
    {XKB_KEY_Control_L, false, false},       {XKB_KEY_Control_R, false, false},
    {XKB_KEY_Alt_L, false, false},           {XKB_KEY_Alt_R, false, false},
    {XKB_KEY_Meta_L, false, false},          {XKB_KEY_Meta_R, false, false},
    {XKB_KEY_Super_L, false, false},         {XKB_KEY_Super_R, false, false},
    {XKB_KEY_Hyper_L, false, false},         {XKB_KEY_Hyper_R, false, false},
};

// A keysym that stands for text rather than an action.
bool Printable(xkb_keysym_t keysym) {
    const std::uint32_t c = xkb_keysym_to_utf32(keysym);
    return c >= 0x20 && c != 0x7f;
}

std::string KeysymName(xkb_keysym_t keysym) {
    char name[64];
    if (xkb_keysym_get_name(keysym, name, sizeof name) < 0) std::snprintf(name, sizeof name, "0x%x", keysym);
    return name;
}

}  // namespace

std::unique_ptr<RemoteDesktopSink> RemoteDesktopSink::Create(IRemoteDesktopInput& output, ISessionKeysyms* session,
                                                             const std::string& keymapText, DebugLine debug,
                                                             std::string* error) {
    std::unique_ptr<RemoteDesktopSink> sink(new RemoteDesktopSink(output, session, std::move(debug)));
    sink->context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (sink->context_) {
        sink->keymap_ = xkb_keymap_new_from_string(sink->context_, keymapText.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                   XKB_KEYMAP_COMPILE_NO_FLAGS);
    }
    if (sink->keymap_) sink->state_ = xkb_state_new(sink->keymap_);
    if (!sink->state_) {
        if (error) *error = "the agent's keymap does not compile";
        return nullptr;
    }
    for (std::size_t code = 0; code < kCodes; ++code) {
        const xkb_keysym_t* syms = nullptr;
        const int count = xkb_keymap_key_get_syms_by_level(sink->keymap_, code + kEvdevOffset, 0, 0, &syms);
        if (count < 1) continue;
        for (const ModifierRow& row : kModifiers) {
            if (row.keysym != syms[0]) continue;
            sink->roles_[code] = row.lock ? Role::kLock : row.latent ? Role::kLatent : Role::kDirect;
        }
    }
    return sink;
}

RemoteDesktopSink::~RemoteDesktopSink() {
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
    xkb_context_unref(context_);
}

RemoteDesktopSink::Role RemoteDesktopSink::RoleOf(std::uint16_t code) const {
    return code < kCodes ? roles_[code] : Role::kKey;
}

void RemoteDesktopSink::Key(std::uint16_t code, std::int32_t value) {
    if (code >= kCodes) return;
    const bool pressed = value != kKeyReleased;
    const xkb_keycode_t key = code + kEvdevOffset;
    const Role role = RoleOf(code);
    if (value != kKeyRepeated) xkb_state_update_key(state_, key, pressed ? XKB_KEY_DOWN : XKB_KEY_UP);

    switch (role) {
        case Role::kLock:
            return;
        case Role::kDirect:
            output_.Keycode(code, pressed);
            return;
        case Role::kLatent:
            latentDown_.set(code, pressed);
            if (!pressed && latentSent_.test(code)) {
                output_.Keycode(code, false);
                latentSent_.reset(code);
            }
            return;
        case Role::kKey:
            break;
    }

    if (!pressed) {
        if (pressed_[code].keysym != 0) {
            ReleaseKeysym(&pressed_[code]);
        } else if (pressedCode_.test(code)) {
            output_.Keycode(code, false);
            pressedCode_.reset(code);
        }
        return;
    }
    if (value == kKeyRepeated && pressed_[code].keysym != 0) {
        const KeysymPress& press = pressed_[code];
        if (press.sent && press.standIn != 0) output_.Keycode(press.standIn, true);
        if (press.sent && press.standIn == 0) output_.Keysym(press.keysym, true);
        return;
    }
    const xkb_keysym_t keysym = xkb_state_key_get_one_sym(state_, key);
    if (keysym != XKB_KEY_NoSymbol && Printable(keysym)) {
        ForwardLatent(false);
        PressKeysym(keysym, &pressed_[code]);
        return;
    }
    // An action key: as its code, with the level shifts the events hold.
    ForwardLatent(true);
    output_.Keycode(code, true);
    pressedCode_.set(code);
}

void RemoteDesktopSink::PressKeysym(std::uint32_t keysym, KeysymPress* press) {
    *press = KeysymPress{};
    press->keysym = keysym;
    if (session_ == nullptr || session_->Has(keysym)) {
        output_.Keysym(keysym, true);
        press->sent = true;
        if (session_ != nullptr) {
            press->sessionKey = session_->KeyOf(keysym);
            press->generation = session_->Generation();
        }
        return;
    }
    press->standIn = session_->KeyFor(keysym);
    if (press->standIn != 0) {
        output_.Keycode(press->standIn, true);
        press->sent = true;
        return;
    }
    if (debug_) debug_("input: the session's layout has no key for " + KeysymName(keysym) + "; dropped");
}

void RemoteDesktopSink::ReleaseKeysym(KeysymPress* press) {
    if (press->sent && press->standIn != 0) {
        output_.Keycode(press->standIn, false);
    } else if (press->sent) {
        output_.Keysym(press->keysym, false);
        if (session_ != nullptr && press->sessionKey != 0 && session_->Generation() != press->generation) {
            output_.Keycode(press->sessionKey, false);
        }
    }
    *press = KeysymPress{};
}

void RemoteDesktopSink::ForwardLatent(bool down) {
    if (latentDown_.none()) return;
    for (std::size_t code = 0; code < kCodes; ++code) {
        if (!latentDown_.test(code) || latentSent_.test(code) == down) continue;
        output_.Keycode(static_cast<std::uint16_t>(code), down);
        latentSent_.set(code, down);
    }
}

void RemoteDesktopSink::Move(std::int32_t dx, std::int32_t dy) { output_.PointerMotion(dx, dy); }

void RemoteDesktopSink::Button(std::uint16_t code, bool pressed) { output_.PointerButton(code, pressed); }

bool RemoteDesktopSink::Character(std::uint32_t codePoint, bool pressed) {
    const xkb_keysym_t keysym = xkb_utf32_to_keysym(codePoint);
    if (keysym == XKB_KEY_NoSymbol) return false;
    // A character is pressed and let up at once, one at a time.
    if (pressed) {
        if (character_.keysym != 0) ReleaseKeysym(&character_);
        ForwardLatent(false);
        PressKeysym(keysym, &character_);
    } else if (character_.keysym == keysym) {
        ReleaseKeysym(&character_);
    }
    return true;
}

void RemoteDesktopSink::Sync() { output_.Flush(); }

#else

std::unique_ptr<RemoteDesktopSink> RemoteDesktopSink::Create(IRemoteDesktopInput&, ISessionKeysyms*, const std::string&,
                                                             DebugLine, std::string* error) {
    if (error) *error = "built without libxkbcommon: install libxkbcommon-dev and rebuild";
    return nullptr;
}
RemoteDesktopSink::~RemoteDesktopSink() = default;
void RemoteDesktopSink::Key(std::uint16_t, std::int32_t) {}
void RemoteDesktopSink::Move(std::int32_t, std::int32_t) {}
void RemoteDesktopSink::Button(std::uint16_t, bool) {}
bool RemoteDesktopSink::Character(std::uint32_t, bool) { return false; }
void RemoteDesktopSink::Sync() {}

#endif

RemoteDesktopSink::RemoteDesktopSink(IRemoteDesktopInput& output, ISessionKeysyms* session, DebugLine debug)
    : output_(output), session_(session), debug_(std::move(debug)) {}

}  // namespace zel::posix
