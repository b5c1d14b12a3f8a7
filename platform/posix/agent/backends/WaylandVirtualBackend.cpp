// Wayland compositors with the virtual keyboard and wlroots virtual pointer
// protocols (sway, labwc, Hyprland, river, Wayfire, newer cage). The agent
// hands the compositor a keymap of its own ("us", made with xkbcommon), so
// the key table's keys mean the same whatever layout the session has, and a
// character that keymap lacks is typed on a spare keycode that the keymap
// carries only for that key.
//
// One virtual keyboard lives as long as the backend: a seat without other
// keyboards loses its keyboard with it, and the focused window would then
// bind a new one and miss the next key.
#include "platform/posix/agent/AgentBackend.h"

#if defined(ZEL_HAVE_WAYLAND) && defined(ZEL_HAVE_XKBCOMMON)

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "platform/posix/HopStamps.h"
#include "platform/posix/agent/WaylandSession.h"
#include "platform/posix/agent/WaylandWire.h"
#include "platform/posix/desktop/XkbKeyboard.h"
#include "virtual-keyboard-unstable-v1-client.h"
#include "wlr-virtual-pointer-unstable-v1-client.h"

namespace zel::posix {
namespace {

constexpr const char* kKeymapLayout = "us";
// Highest keycode given a character the keymap lacks: X clients (Xwayland)
// see only keycodes up to 255.
constexpr xkb_keycode_t kHighestSpareKeycode = 255;
constexpr xkb_keycode_t kEvdevOffset = 8;

std::uint32_t NowMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
}

bool WriteAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The keymap the compositor reads: our text, optionally with one line more
// (a spare key's symbols), and a terminating NUL, in a sealed memory file.
// Hands it to the keyboard; no heap allocation.
bool SendKeymap(zwp_virtual_keyboard_v1* keyboard, const std::string& head, const char* extra, std::size_t extraSize,
                const std::string& tail) {
    const int fd = ::memfd_create("zelservice-agent-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return false;
    const std::size_t size = head.size() + extraSize + tail.size() + 1;
    const bool written = WriteAll(fd, head.data(), head.size()) && WriteAll(fd, extra, extraSize) &&
                         WriteAll(fd, tail.data(), tail.size()) && WriteAll(fd, "", 1);
    if (written) {
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
        // The request carries a duplicate of the descriptor; ours can go.
        zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                       static_cast<std::uint32_t>(size));
    }
    ::close(fd);
    return written;
}

// The modifier state the compositor holds for our keyboard, as the key table
// asks it (Shift, Ctrl, Alt down; Caps Lock, Num Lock toggled). Written by
// the sink, read by the key table's calls.
struct ModifierView {
    std::atomic<bool> shift{false};
    std::atomic<bool> ctrl{false};
    std::atomic<bool> alt{false};
    std::atomic<bool> capsLock{false};
    std::atomic<bool> numLock{false};
};

// The layout facility of our keymap, with the keyboard state answered from
// what our keyboard sent.
class OwnStateKeyboard final : public IKeyboard {
public:
    OwnStateKeyboard(XkbLayoutKeyboard& layouts, const ModifierView& view) : layouts_(layouts), view_(view) {}

    std::int16_t GetKeyState(int virtualKey) override {
        switch (virtualKey) {
            case 0x10:  // VK_SHIFT
                return Value(view_.shift, false);
            case 0x11:  // VK_CONTROL
                return Value(view_.ctrl, false);
            case 0x12:  // VK_MENU
                return Value(view_.alt, false);
            case 0x14:  // VK_CAPITAL
                return Value(false, view_.capsLock);
            case 0x90:  // VK_NUMLOCK
                return Value(false, view_.numLock);
            default:
                return layouts_.GetKeyState(virtualKey);
        }
    }
    WindowHandle GetForegroundWindow() override { return layouts_.GetForegroundWindow(); }
    ThreadId GetWindowThreadProcessId(WindowHandle window, std::uint32_t* processId) override {
        return layouts_.GetWindowThreadProcessId(window, processId);
    }
    KeyboardLayout GetKeyboardLayout(ThreadId thread) override { return layouts_.GetKeyboardLayout(thread); }
    std::int16_t VkKeyScanEx(char character, KeyboardLayout layout) override {
        return layouts_.VkKeyScanEx(character, layout);
    }
    std::uint32_t MapVirtualKeyEx(std::uint32_t code, std::uint32_t mapType, KeyboardLayout layout) override {
        return layouts_.MapVirtualKeyEx(code, mapType, layout);
    }
    std::int32_t KeyCharacter(std::uint8_t vk, std::uint16_t modifiers, bool capsLock, KeyboardLayout layout) override {
        return layouts_.KeyCharacter(vk, modifiers, capsLock, layout);
    }

private:
    static std::int16_t Value(bool down, bool toggled) {
        return static_cast<std::int16_t>((down ? 0xFF80 : 0) | (toggled ? 0x0001 : 0));
    }

    XkbLayoutKeyboard& layouts_;
    const ModifierView& view_;
};

// Our keymap as xkbcommon holds it: the state the compositor is told, the
// modifier indices, and the spare keycode for characters it lacks.
struct OwnKeymap {
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;
    xkb_mod_index_t shift = XKB_MOD_INVALID, ctrl = XKB_MOD_INVALID, alt = XKB_MOD_INVALID;
    xkb_mod_index_t caps = XKB_MOD_INVALID, num = XKB_MOD_INVALID;
    xkb_keycode_t spare = XKB_KEYCODE_INVALID;
    std::string spareName;
    // The keymap text split where a spare key's symbols go (at the start of
    // its symbols section).
    std::string head;
    std::string tail;

    ~OwnKeymap() {
        if (state != nullptr) xkb_state_unref(state);
        if (keymap != nullptr) xkb_keymap_unref(keymap);
        if (context != nullptr) xkb_context_unref(context);
    }

    bool Load(const std::string& text, std::string* why) {
        context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
        if (context != nullptr) {
            keymap = xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS);
        }
        if (keymap != nullptr) state = xkb_state_new(keymap);
        if (state == nullptr) {
            if (why) *why = "xkbcommon could not read back the agent's own keymap";
            return false;
        }
        shift = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
        ctrl = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
        alt = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_ALT);
        caps = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CAPS);
        num = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_NUM);
        const xkb_keycode_t highest = std::min(xkb_keymap_max_keycode(keymap), kHighestSpareKeycode);
        for (xkb_keycode_t code = highest; code > xkb_keymap_min_keycode(keymap) && code > kEvdevOffset; --code) {
            const char* name = xkb_keymap_key_get_name(keymap, code);
            if (name != nullptr && xkb_keymap_num_layouts_for_key(keymap, code) == 0) {
                spare = code;
                spareName = name;
                break;
            }
        }
        const std::size_t section = text.find("xkb_symbols");
        const std::size_t open = section == std::string::npos ? std::string::npos : text.find('{', section);
        if (open != std::string::npos) {
            head = text.substr(0, open + 1);
            tail = text.substr(open + 1);
        } else {
            head = text;
            spare = XKB_KEYCODE_INVALID;  // nowhere to add a key
        }
        return true;
    }

    // Whether a keymap in the text format types what ours does on every key
    // but the spare one (the compositor's copy of ours, or a keymap of its own).
    bool SameSymbols(const std::string& text) const {
        xkb_keymap* other =
            xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (other == nullptr) return false;
        bool same = xkb_keymap_num_layouts(other) == xkb_keymap_num_layouts(keymap);
        for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); same && code <= xkb_keymap_max_keycode(keymap);
             ++code) {
            if (code == spare) continue;
            const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, 0);
            same = levels == xkb_keymap_num_levels_for_key(other, code, 0);
            for (xkb_level_index_t level = 0; same && level < levels; ++level) {
                const xkb_keysym_t* ours = nullptr;
                const xkb_keysym_t* theirs = nullptr;
                const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &ours);
                same = count == xkb_keymap_key_get_syms_by_level(other, code, 0, level, &theirs) &&
                       std::equal(ours, ours + count, theirs);
            }
        }
        xkb_keymap_unref(other);
        return same;
    }

    bool Active(xkb_mod_index_t index, xkb_state_component which) const {
        return index != XKB_MOD_INVALID && xkb_state_mod_index_is_active(state, index, which) > 0;
    }
};

class VirtualSink final : public IEvdevSink {
public:
    VirtualSink(WaylandSession& session, zwp_virtual_keyboard_v1* keyboard, zwlr_virtual_pointer_v1* pointer,
                OwnKeymap& own, ModifierView& view, DebugLine debug)
        : wire_(session), keyboard_(keyboard), pointer_(pointer), own_(own), view_(view), debug_(std::move(debug)) {}

    void Key(std::uint16_t code, std::int32_t value) override {
        // A repeat is the client's own business on Wayland (as libinput drops them).
        if (value == kKeyRepeated) return;
        if (replaced_) Reassert();
        const bool pressed = value == kKeyPressed;
        SendKey(code, pressed);
        const xkb_state_component changed =
            xkb_state_update_key(own_.state, code + kEvdevOffset, pressed ? XKB_KEY_DOWN : XKB_KEY_UP);
        if (changed != 0) SendModifiers();
    }

    void Move(std::int32_t dx, std::int32_t dy) override {
        wire_.Add(Proxy(pointer_), ZWLR_VIRTUAL_POINTER_V1_MOTION,
                  {NowMs(), static_cast<std::uint32_t>(wl_fixed_from_int(dx)),
                   static_cast<std::uint32_t>(wl_fixed_from_int(dy))});
        pointerPending_ = true;
    }

    void Button(std::uint16_t code, bool pressed) override {
        wire_.Add(
            Proxy(pointer_), ZWLR_VIRTUAL_POINTER_V1_BUTTON,
            {NowMs(), code,
             static_cast<std::uint32_t>(pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED)});
        pointerPending_ = true;
    }

    // The character on the spare keycode: a keymap with its symbols there for
    // the press, our own keymap again after the release.
    bool Character(std::uint32_t codePoint, bool pressed) override {
        if (own_.spare == XKB_KEYCODE_INVALID) return false;
        const std::uint32_t evdev = own_.spare - kEvdevOffset;
        if (!pressed) {
            if (spareChar_ != codePoint) return spareChar_ == 0;  // a release of nothing we hold
            ReleaseSpare();
            return true;
        }
        const xkb_keysym_t keysym = xkb_utf32_to_keysym(codePoint);
        if (keysym == XKB_KEY_NoSymbol) return false;
        if (spareChar_ != 0) ReleaseSpare();
        char name[64];
        if (xkb_keysym_get_name(keysym, name, sizeof name) <= 0) return false;
        const int length =
            std::snprintf(spareLine_, sizeof spareLine_, "\n\tkey <%s> { [ %s ] };\n", own_.spareName.c_str(), name);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof spareLine_) return false;
        spareLength_ = static_cast<std::size_t>(length);
        replaced_ = false;  // the keymap sent now is ours
        if (!wire_.Flush() || !SendKeymap(keyboard_, own_.head, spareLine_, spareLength_, own_.tail)) {
            Report("cannot make the keymap for a character our keymap lacks");
            return false;
        }
        // A new keymap starts the compositor's state afresh: tell it ours.
        SendModifiers();
        SendKey(evdev, true);
        spareChar_ = codePoint;
        return true;
    }

    void Sync() override {
        if (pointerPending_) wire_.Add(Proxy(pointer_), ZWLR_VIRTUAL_POINTER_V1_FRAME, {});
        pointerPending_ = false;
        if (!wire_.Flush()) Report("the compositor does not take our input (connection broken or full)");
        hops::Stamp(hops::kInputWritten);  // the record is with the compositor
    }

    // The compositor gave our keyboard a keymap other than ours (sway does
    // at a layout change in the session): ours goes again before the next key.
    void KeymapReplaced() { replaced_ = true; }

    // Lets up a character still held (the key table lets up the others).
    void ReleaseHeld() {
        if (spareChar_ != 0) ReleaseSpare();
        wire_.Flush();
    }

private:
    void Reassert() {
        replaced_ = false;
        const bool sent = wire_.Flush() && SendKeymap(keyboard_, own_.head, spareChar_ != 0 ? spareLine_ : "",
                                                      spareChar_ != 0 ? spareLength_ : 0, own_.tail);
        if (!sent) Report("cannot hand the compositor our keymap again");
        SendModifiers();
    }

    void ReleaseSpare() {
        SendKey(own_.spare - kEvdevOffset, false);
        spareChar_ = 0;
        if (!wire_.Flush() || !SendKeymap(keyboard_, own_.head, "", 0, own_.tail)) {
            Report("cannot hand back the agent's own keymap");
        }
        SendModifiers();
    }

    void SendModifiers() {
        const auto depressed = xkb_state_serialize_mods(own_.state, XKB_STATE_MODS_DEPRESSED);
        const auto latched = xkb_state_serialize_mods(own_.state, XKB_STATE_MODS_LATCHED);
        const auto locked = xkb_state_serialize_mods(own_.state, XKB_STATE_MODS_LOCKED);
        const auto group = xkb_state_serialize_layout(own_.state, XKB_STATE_LAYOUT_EFFECTIVE);
        wire_.Add(Proxy(keyboard_), ZWP_VIRTUAL_KEYBOARD_V1_MODIFIERS, {depressed, latched, locked, group});
        view_.shift = own_.Active(own_.shift, XKB_STATE_MODS_DEPRESSED);
        view_.ctrl = own_.Active(own_.ctrl, XKB_STATE_MODS_DEPRESSED);
        view_.alt = own_.Active(own_.alt, XKB_STATE_MODS_DEPRESSED);
        view_.capsLock = own_.Active(own_.caps, XKB_STATE_MODS_LOCKED);
        view_.numLock = own_.Active(own_.num, XKB_STATE_MODS_LOCKED);
    }

    void SendKey(std::uint32_t code, bool pressed) {
        wire_.Add(
            Proxy(keyboard_), ZWP_VIRTUAL_KEYBOARD_V1_KEY,
            {NowMs(), code,
             static_cast<std::uint32_t>(pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED)});
    }

    template <typename T>
    static wl_proxy* Proxy(T* object) {
        return reinterpret_cast<wl_proxy*>(object);
    }

    void Report(const char* what) {
        if (debug_) debug_(std::string("wayland: ") + what);
    }

    WaylandWire wire_;
    zwp_virtual_keyboard_v1* keyboard_;
    zwlr_virtual_pointer_v1* pointer_;
    OwnKeymap& own_;
    ModifierView& view_;
    DebugLine debug_;
    bool pointerPending_ = false;
    std::uint32_t spareChar_ = 0;
    char spareLine_[160] = {};
    std::size_t spareLength_ = 0;
    bool replaced_ = false;
};

// The sink as EvdevInput owns it; the backend keeps the real one.
class SinkHandle final : public IEvdevSink {
public:
    explicit SinkHandle(VirtualSink& sink) : sink_(sink) {}
    void Key(std::uint16_t code, std::int32_t value) override { sink_.Key(code, value); }
    void Move(std::int32_t dx, std::int32_t dy) override { sink_.Move(dx, dy); }
    void Button(std::uint16_t code, bool pressed) override { sink_.Button(code, pressed); }
    bool Character(std::uint32_t codePoint, bool pressed) override { return sink_.Character(codePoint, pressed); }
    void Sync() override { sink_.Sync(); }

private:
    VirtualSink& sink_;
};

class WaylandVirtualBackend final : public IAgentBackend {
public:
    WaylandVirtualBackend(std::unique_ptr<WaylandSession> session, std::unique_ptr<XkbLayoutKeyboard> layouts)
        : session_(std::move(session)), layouts_(std::move(layouts)), keyboard_(*layouts_, view_) {}

    ~WaylandVirtualBackend() override {
        input_.reset();  // lets up the keys and buttons still down
        if (sink_) sink_->ReleaseHeld();
        sink_.reset();
        if (virtualKeyboard_ != nullptr) zwp_virtual_keyboard_v1_destroy(virtualKeyboard_);
        if (virtualPointer_ != nullptr) zwlr_virtual_pointer_v1_destroy(virtualPointer_);
        if (pointerManager_ != nullptr) zwlr_virtual_pointer_manager_v1_destroy(pointerManager_);
        if (keyboardManager_ != nullptr) zwp_virtual_keyboard_manager_v1_destroy(keyboardManager_);
        if (session_) session_->Roundtrip();
    }

    bool Start(DebugLine debug, std::string* why) {
        const char* missing = nullptr;
        if (!session_->Offers(zwp_virtual_keyboard_manager_v1_interface.name)) {
            missing = zwp_virtual_keyboard_manager_v1_interface.name;
        } else if (!session_->Offers(zwlr_virtual_pointer_manager_v1_interface.name)) {
            missing = zwlr_virtual_pointer_manager_v1_interface.name;
        } else if (session_->Seat() == nullptr) {
            missing = "wl_seat";
        }
        if (missing != nullptr) {
            if (why) *why = std::string("the compositor does not offer ") + missing;
            return false;
        }
        if (!own_.Load(layouts_->KeymapText(), why)) return false;
        keyboardManager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
            session_->Bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
        pointerManager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
            session_->Bind(&zwlr_virtual_pointer_manager_v1_interface, 1));
        virtualKeyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboardManager_, session_->Seat());
        virtualPointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointerManager_, session_->Seat());
        if (!SendKeymap(virtualKeyboard_, own_.head, "", 0, own_.tail)) {
            if (why) *why = std::string("cannot hand the compositor our keymap: ") + std::strerror(errno);
            return false;
        }
        // A compositor that refuses us (unauthorized) ends the connection here.
        if (!session_->Roundtrip()) {
            if (why) *why = "the compositor refused the virtual keyboard or pointer (connection closed)";
            return false;
        }
        sink_ = std::make_unique<VirtualSink>(*session_, virtualKeyboard_, virtualPointer_, own_, view_, debug);
        input_ = std::make_unique<EvdevInput>(std::make_unique<SinkHandle>(*sink_), layouts_.get(), std::move(debug));
        return true;
    }

    AgentBackendKind Kind() const override { return AgentBackendKind::WaylandVirtual; }
    std::string Describe() override {
        return std::string("wayland virtual keyboard and pointer, own keymap ") + kKeymapLayout;
    }
    IInput& Input() override { return *input_; }
    IKeyboard& Keyboard() override { return keyboard_; }
    int EventFd() override { return session_->Fd(); }
    bool Dispatch() override {
        if (!session_->Dispatch()) return false;
        // The seat's keymap: ours, or one the compositor put on our keyboard.
        if (session_->KeymapGeneration() != keymapSeen_) {
            keymapSeen_ = session_->KeymapGeneration();
            if (!own_.SameSymbols(session_->KeymapText())) sink_->KeymapReplaced();
        }
        return true;
    }

private:
    std::unique_ptr<WaylandSession> session_;
    std::unique_ptr<XkbLayoutKeyboard> layouts_;
    ModifierView view_;
    OwnStateKeyboard keyboard_;
    OwnKeymap own_;
    zwp_virtual_keyboard_manager_v1* keyboardManager_ = nullptr;
    zwlr_virtual_pointer_manager_v1* pointerManager_ = nullptr;
    zwp_virtual_keyboard_v1* virtualKeyboard_ = nullptr;
    zwlr_virtual_pointer_v1* virtualPointer_ = nullptr;
    std::unique_ptr<VirtualSink> sink_;
    std::unique_ptr<EvdevInput> input_;
    std::uint32_t keymapSeen_ = 0;
};

}  // namespace

std::unique_ptr<IAgentBackend> OpenWaylandVirtualBackend(const AgentBackendContext& context, std::string* why) {
    auto session = WaylandSession::Connect(why);
    if (!session) return nullptr;
    XkbNames names;
    names.rules = "evdev";
    names.model = "pc105";
    names.layout = kKeymapLayout;
    auto layouts = XkbLayoutKeyboard::ForNames(context.others, names, why);
    if (!layouts) return nullptr;
    auto backend = std::make_unique<WaylandVirtualBackend>(std::move(session), std::move(layouts));
    if (!backend->Start(context.debug, why)) return nullptr;
    return backend;
}

}  // namespace zel::posix

#else  // without wayland-client or xkbcommon

namespace zel::posix {

std::unique_ptr<IAgentBackend> OpenWaylandVirtualBackend(const AgentBackendContext&, std::string* why) {
    if (why) {
        *why =
            "this build has no Wayland virtual keyboard support (libwayland-dev, wayland-scanner and "
            "libxkbcommon-dev were missing when it was built)";
    }
    return nullptr;
}

}  // namespace zel::posix

#endif
