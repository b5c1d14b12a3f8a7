#include "platform/posix/desktop/XkbKeyboard.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#if ZEL_HAVE_XKBCOMMON
#include <xkbcommon/xkbcommon.h>

#include "platform/posix/desktop/XkbLayoutTable.h"
#endif
#if ZEL_HAVE_XKBCOMMON_X11
#include <xcb/xcb.h>
// xcb's XKB header names a member "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#endif

namespace zel::posix {
namespace {

// Strips carriage returns too, so a line with a CR LF ending parses like any other. Text of
// nothing but blanks gives an empty string.
std::string Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// A shell assignment's value: quotes removed.
std::string ShellValue(std::string_view text) {
    std::string value = Trim(text);
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    // Blanks inside the quotes survive, because trimming came first.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

}  // namespace

// Builds two comma lists that stay in step by position: "us,de(nodeadkeys)" gives the layouts
// "us,de" and the variants ",nodeadkeys", where the empty first entry belongs to "us".
XkbNames ParseLayoutSetting(std::string_view setting) {
    XkbNames names;
    std::string layouts;
    std::string variants;
    bool first = true;
    std::string_view rest = setting;
    // The first flag lets an empty setting pass through once. A trailing comma leaves nothing in
    // rest and ends the loop, so "us," gives just "us", while "us,,de" keeps its empty middle
    // entry.
    while (!rest.empty() || first) {
        const auto comma = rest.find(',');
        std::string item = Trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        std::string variant;
        // A '(' that was found means the item is not empty, so back() has a character to read. In
        // "de(nodeadkeys)" it is at 2 of 14 characters, which leaves 14 - 2 - 2 = 10 for the
        // variant.
        if (const auto open = item.find('('); open != std::string::npos && item.back() == ')') {
            variant = item.substr(open + 1, item.size() - open - 2);
            item.resize(open);
        }
        if (!first) {
            layouts += ',';
            variants += ',';
        }
        layouts += item;
        variants += variant;
        first = false;
        if (comma == std::string_view::npos) break;
    }
    names.layout = layouts;
    // A list of nothing but commas names no variant. It stays out, so that OrNull later passes
    // null rather than ",".
    if (variants.find_first_not_of(',') != std::string::npos) names.variant = variants;
    return names;
}

// A later assignment of the same key replaces an earlier one, and other keys are ignored. A file
// that cannot be opened yields no lines and ends in the default below.
XkbNames ReadKeyboardConfig(const std::string& path) {
    XkbNames names;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const std::string text = Trim(line);
        if (text.empty() || text[0] == '#') continue;
        const auto eq = text.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = Trim(std::string_view(text).substr(0, eq));
        const std::string value = ShellValue(std::string_view(text).substr(eq + 1));
        if (key == "XKBMODEL") names.model = value;
        if (key == "XKBLAYOUT") names.layout = value;
        if (key == "XKBVARIANT") names.variant = value;
        if (key == "XKBOPTIONS") names.options = value;
    }
    // Without a layout the other values go as well, so that a variant or option from the file is
    // not combined with a layout it was not written for.
    if (names.layout.empty()) {
        names = XkbNames{};
        names.layout = "us";
    }
    return names;
}

bool XkbNamesAvailable() {
#if ZEL_HAVE_XKBCOMMON
    return true;
#else
    return false;
#endif
}

bool XkbDisplayAvailable() {
#if ZEL_HAVE_XKBCOMMON_X11
    return true;
#else
    return false;
#endif
}

#if ZEL_HAVE_XKBCOMMON

namespace {

// The top byte marks handles made here; bits 8 to 23 hold the generation and bits 0 to 7 the
// group. Generation 3 with group 1 gives 0x5A000301.
constexpr std::uintptr_t kHandleTag = 0x5A000000;
constexpr std::uintptr_t kHandleTagMask = 0xFF000000;

// The pointer borrows from the string, which must outlive its use. Null, unlike an empty string,
// makes libxkbcommon take its default.
const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// The high bit says down and the low bit says toggled, as in the Win32 call: down alone gives -128
// and toggled alone gives 1.
std::int16_t KeyStateValue(bool down, bool toggled) {
    return static_cast<std::int16_t>((down ? 0xFF80 : 0) | (toggled ? 0x0001 : 0));
}

}  // namespace

struct XkbLayoutKeyboard::Impl {
    explicit Impl(IKeyboard& others) : others(others), context(xkb_context_new(XKB_CONTEXT_NO_FLAGS)) {
        if (context) {
            // A keymap that does not compile is reported by the caller in one
            // line of its own, not by libxkbcommon's lines on standard error.
            xkb_context_set_log_level(context, XKB_LOG_LEVEL_CRITICAL);
            const xkb_rule_names names{"evdev", "pc105", "us", nullptr, nullptr};
            reference = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        }
    }
    ~Impl() {
#if ZEL_HAVE_XKBCOMMON_X11
        if (connection) xcb_disconnect(connection);
#endif
        if (state) xkb_state_unref(state);
        if (keymap) xkb_keymap_unref(keymap);
        if (reference) xkb_keymap_unref(reference);
        if (context) xkb_context_unref(context);
    }

    // The keycode of an evdev key in the current keymap, by its key name in
    // the evdev keymap, so that servers with other keycodes are served too.
    xkb_keycode_t KeycodeOf(std::uint16_t evdev) const {
        // KEY_A is 30, so its evdev keycode is 38. The reference keymap names that key <AC01>, and
        // the current keymap is searched for the same name, whatever number it has there.
        const xkb_keycode_t evdevKeycode = evdev + 8;
        const char* name = reference ? xkb_keymap_key_get_name(reference, evdevKeycode) : nullptr;
        // A key without a reference name is taken at the same number, provided the current keymap
        // names a key there. Zero tells the callers that there is no such key.
        if (!name) return xkb_keymap_key_get_name(keymap, evdevKeycode) ? evdevKeycode : 0;
        const xkb_keycode_t keycode = xkb_keymap_key_by_name(keymap, name);
        return keycode == XKB_KEYCODE_INVALID ? 0 : keycode;
    }

    void SetKeymap(xkb_keymap* newKeymap, xkb_state* newState) {
        if (state) xkb_state_unref(state);
        if (keymap) xkb_keymap_unref(keymap);
        keymap = newKeymap;
        state = newState;
        ++generation;
        FindStateKeys();
        // Handles of the generation before stay valid for a key event in flight.
        for (auto it = layouts.begin(); it != layouts.end();) {
            it = HandleGeneration(it->first) + 1 < generation ? layouts.erase(it) : std::next(it);
        }
    }

    static std::uint32_t HandleGeneration(std::uintptr_t handle) { return (handle >> 8) & 0xFFFF; }

    xkb_layout_index_t Group() const {
        if (!state) return fixedGroup < xkb_keymap_num_layouts(keymap) ? fixedGroup : 0;
        const xkb_layout_index_t group = xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE);
        return group < xkb_keymap_num_layouts(keymap) ? group : 0;
    }

    // Needs a keymap, which both factories make sure of. The reference stays good only under the
    // mutex, since a later SetKeymap can erase the entry.
    const XkbLayoutData& Current() {
        // Must come before the group and the handle are worked out, because it can replace the
        // keymap and raise the generation.
        Refresh();
        const xkb_layout_index_t group = Group();
        const std::uintptr_t handle = kHandleTag | ((generation & 0xFFFF) << 8) | (group & 0xFF);
        auto found = layouts.find(handle);
        if (found == layouts.end()) {
            auto data = BuildXkbLayout(keymap, group, KeyboardLayout(handle),
                                       [this](std::uint16_t evdev) { return KeycodeOf(evdev); });
            found = layouts.emplace(handle, std::move(data)).first;
        }
        return *found->second;
    }

    // Null means that the handle carries another facility's tag and the caller should forward the
    // query. A cached handle keeps its own table even after a group switch; a tagged one that has
    // left the cache gets the current layout instead.
    const KeyboardLayoutTable* Find(KeyboardLayout layout) {
        if ((layout.value & kHandleTagMask) != kHandleTag) return nullptr;
        auto found = layouts.find(layout.value);
        return found != layouts.end() ? &found->second->table : &Current().table;
    }

    // The keycodes whose press changes a fresh state: modifiers, locks and
    // group keys of the keymap.
    void FindStateKeys() {
        stateKeys.reset();
        const xkb_keycode_t last = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap), stateKeys.size() - 1);
        for (xkb_keycode_t keycode = xkb_keymap_min_keycode(keymap); keycode <= last; ++keycode) {
            xkb_state* scratch = xkb_state_new(keymap);
            if (!scratch) return;
            if (xkb_state_update_key(scratch, keycode, XKB_KEY_DOWN) != 0) stateKeys.set(keycode);
            xkb_state_unref(scratch);
        }
    }

    bool ServerModifier(const char* name, xkb_state_component which) {
        Refresh();
        // The library returns -1 for a modifier name the keymap does not know, so only a positive
        // result counts as active.
        return state && xkb_state_mod_name_is_active(state, name, which) > 0;
    }

    void Refresh();

    IKeyboard& others;
    std::mutex mutex;
    xkb_context* context = nullptr;
    xkb_keymap* reference = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;
    std::uint32_t generation = 0;
    // Without a server state: the group a session said is active.
    xkb_layout_index_t fixedGroup = 0;
    std::map<std::uintptr_t, std::unique_ptr<XkbLayoutData>> layouts;
    std::bitset<256> stateKeys;  // by keycode, of the current keymap
    // Set by the XTest sink's thread when the server took a change of its.
    std::atomic<bool> askServer{false};
#if ZEL_HAVE_XKBCOMMON_X11
    bool Connect(const char* display, std::string* error);
    bool LoadServerKeymap();
    xcb_connection_t* connection = nullptr;
    std::int32_t device = -1;
    std::uint8_t xkbEventBase = 0;
#endif
};

#if ZEL_HAVE_XKBCOMMON_X11

namespace {

// The leading fields every XKB event shares.
struct XkbAnyEvent {
    // The fields lie at byte offsets 0, 1, 2, 4 and 8, as the protocol sends them, because Refresh
    // casts raw events to this type to read the kind and the device.
    std::uint8_t response_type;
    std::uint8_t xkbType;
    std::uint16_t sequence;
    xcb_timestamp_t time;
    std::uint8_t deviceID;
};

}  // namespace

// The order matters: the extension has to be set up before the device is asked for, and the device
// is needed for the event selection and the keymap. On failure the connection stays in the member,
// and the destructor closes it.
bool XkbLayoutKeyboard::Impl::Connect(const char* display, std::string* error) {
    connection = xcb_connect(display, nullptr);
    // xcb_connect returns an object even when the connection failed, so the error has to be asked
    // for separately.
    if (!connection || xcb_connection_has_error(connection)) {
        if (error) *error = std::string("cannot connect to the X display ") + (display ? display : "$DISPLAY");
        return false;
    }
    if (!xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkbEventBase, nullptr)) {
        if (error) *error = "the X server has no usable XKB extension";
        return false;
    }
    device = xkb_x11_get_core_keyboard_device_id(connection);
    if (device < 0) {
        if (error) *error = "the X server names no core keyboard";
        return false;
    }
    constexpr std::uint16_t kEvents =
        XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY | XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
    constexpr std::uint16_t kMapParts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                        XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                                        XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
                                        XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    // These are the six values that Refresh hands to xkb_state_update_mask; a part left out here
    // could change without the local state learning of it.
    constexpr std::uint16_t kStateParts = XCB_XKB_STATE_PART_MODIFIER_BASE | XCB_XKB_STATE_PART_MODIFIER_LATCH |
                                          XCB_XKB_STATE_PART_MODIFIER_LOCK | XCB_XKB_STATE_PART_GROUP_BASE |
                                          XCB_XKB_STATE_PART_GROUP_LATCH | XCB_XKB_STATE_PART_GROUP_LOCK;
    xcb_xkb_select_events_details_t details{};
    details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.affectState = kStateParts;
    details.stateDetails = kStateParts;
    // The checked form waits for the server's verdict, so a refusal shows up here and not later as
    // a stray error event. The map parts travel as separate arguments, while the other two kinds
    // take their masks from details.
    xcb_generic_error_t* failure = xcb_request_check(
        connection, xcb_xkb_select_events_aux_checked(connection, static_cast<xcb_xkb_device_spec_t>(device), kEvents,
                                                      0, 0, kMapParts, kMapParts, &details));
    if (failure) {
        std::free(failure);
        if (error) *error = "the X server refused the keyboard notifications";
        return false;
    }
    // Read only after the events are selected: a change that falls in between then arrives as a
    // notification and leads to a reload.
    if (!LoadServerKeymap()) {
        if (error) *error = "cannot read the X server's keymap";
        return false;
    }
    return true;
}

// Makes both new objects before it touches the current ones, so on failure the previous keymap and
// state stay in use.
bool XkbLayoutKeyboard::Impl::LoadServerKeymap() {
    xkb_keymap* newKeymap = xkb_x11_keymap_new_from_device(context, connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!newKeymap) return false;
    // The new state starts from the server's present modifiers and group, not from zero.
    xkb_state* newState = xkb_x11_state_new_from_device(newKeymap, connection, device);
    if (!newState) {
        xkb_keymap_unref(newKeymap);
        return false;
    }
    SetKeymap(newKeymap, newState);
    return true;
}

void XkbLayoutKeyboard::Impl::Refresh() {
    if (!connection || xcb_connection_has_error(connection)) return;
    // After a change of our own, a round trip, so that every notification
    // the server sent before now has arrived; otherwise what has arrived.
    if (askServer.exchange(false)) {
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
    bool reload = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
        if ((event->response_type & 0x7F) == xkbEventBase) {
            const auto* any = reinterpret_cast<const XkbAnyEvent*>(event);
            if (any->deviceID == device) {
                if (any->xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY || any->xkbType == XCB_XKB_MAP_NOTIFY) {
                    reload = true;
                } else if (any->xkbType == XCB_XKB_STATE_NOTIFY && state) {
                    const auto* s = reinterpret_cast<const xcb_xkb_state_notify_event_t*>(event);
                    xkb_state_update_mask(state, s->baseMods, s->latchedMods, s->lockedMods,
                                          static_cast<xkb_layout_index_t>(s->baseGroup),
                                          static_cast<xkb_layout_index_t>(s->latchedGroup), s->lockedGroup);
                }
            }
        }
        std::free(event);
    }
    if (reload) LoadServerKeymap();
}

#else

void XkbLayoutKeyboard::Impl::Refresh() {}

#endif  // ZEL_HAVE_XKBCOMMON_X11

XkbLayoutKeyboard::XkbLayoutKeyboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XkbLayoutKeyboard::~XkbLayoutKeyboard() = default;

// The object gets no state, so with a list such as "us,de" the first layout answers, and
// GetKeyState goes to the other facility.
std::unique_ptr<XkbLayoutKeyboard> XkbLayoutKeyboard::ForNames(IKeyboard& others, const XkbNames& names,
                                                               std::string* error) {
    auto impl = std::make_unique<Impl>(others);
    if (!impl->context) {
        if (error) *error = "cannot set up libxkbcommon";
        return nullptr;
    }
    // The pointers reach into names, which stays alive for the whole call.
    const xkb_rule_names rules{OrNull(names.rules), OrNull(names.model), OrNull(names.layout), OrNull(names.variant),
                               OrNull(names.options)};
    xkb_keymap* keymap = xkb_keymap_new_from_names(impl->context, &rules, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        if (error)
            *error = "no XKB keymap for layout \"" + names.layout + "\"" +
                     (names.variant.empty() ? "" : " variant \"" + names.variant + "\"");
        return nullptr;
    }
    impl->SetKeymap(keymap, nullptr);
    return std::unique_ptr<XkbLayoutKeyboard>(new XkbLayoutKeyboard(std::move(impl)));
}

std::unique_ptr<XkbLayoutKeyboard> XkbLayoutKeyboard::ForKeymapText(IKeyboard& others, const std::string& text,
                                                                    std::string* error) {
    auto impl = std::make_unique<Impl>(others);
    if (!impl->context) {
        if (error) *error = "cannot set up libxkbcommon";
        return nullptr;
    }
    auto keyboard = std::unique_ptr<XkbLayoutKeyboard>(new XkbLayoutKeyboard(std::move(impl)));
    if (!keyboard->ReplaceKeymapText(text, error)) return nullptr;
    return keyboard;
}

bool XkbLayoutKeyboard::ReplaceKeymapText(const std::string& text, std::string* error) {
    xkb_keymap* keymap = xkb_keymap_new_from_buffer(impl_->context, text.data(), text.size(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                    XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        if (error) *error = "the session's keymap does not compile";
        return false;
    }
    std::lock_guard lock(impl_->mutex);
    impl_->SetKeymap(keymap, nullptr);
    impl_->fixedGroup = 0;
    return true;
}

void XkbLayoutKeyboard::SelectGroup(std::uint32_t group) {
    std::lock_guard lock(impl_->mutex);
    impl_->fixedGroup = group;
}

std::uint32_t XkbLayoutKeyboard::GroupCount() {
    std::lock_guard lock(impl_->mutex);
    return impl_->keymap ? xkb_keymap_num_layouts(impl_->keymap) : 0;
}

std::string XkbLayoutKeyboard::KeymapText() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->keymap) return {};
    char* text = xkb_keymap_get_as_string(impl_->keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return {};
    std::string copy(text);
    std::free(text);
    return copy;
}

std::unique_ptr<XkbLayoutKeyboard> XkbLayoutKeyboard::ForDisplay(IKeyboard& others, const char* display,
                                                                 std::string* error) {
#if ZEL_HAVE_XKBCOMMON_X11
    auto impl = std::make_unique<Impl>(others);
    if (!impl->context) {
        if (error) *error = "cannot set up libxkbcommon";
        return nullptr;
    }
    // When this fails, the error text is already set, and dropping impl closes the connection.
    if (!impl->Connect(display, error)) return nullptr;
    return std::unique_ptr<XkbLayoutKeyboard>(new XkbLayoutKeyboard(std::move(impl)));
#else
    if (error) *error = "built without xkbcommon-x11: no layouts from the X server";
    return nullptr;
#endif
}

// The first three cases report only whether the modifier is down, the two locks only whether they
// are on. They ask for modifiers rather than keys, so either Shift key counts. The mutex stays
// held while the other facility is asked, so that facility must not call back into this object.
std::int16_t XkbLayoutKeyboard::GetKeyState(int virtualKey) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->state) return impl_->others.GetKeyState(virtualKey);
    switch (virtualKey) {
        case 0x10:  // VK_SHIFT
            return KeyStateValue(impl_->ServerModifier(XKB_MOD_NAME_SHIFT, XKB_STATE_MODS_DEPRESSED), false);
        case 0x11:  // VK_CONTROL
            return KeyStateValue(impl_->ServerModifier(XKB_MOD_NAME_CTRL, XKB_STATE_MODS_DEPRESSED), false);
        case 0x12:  // VK_MENU
            return KeyStateValue(impl_->ServerModifier(XKB_MOD_NAME_ALT, XKB_STATE_MODS_DEPRESSED), false);
        case 0x14:  // VK_CAPITAL
            return KeyStateValue(false, impl_->ServerModifier(XKB_MOD_NAME_CAPS, XKB_STATE_MODS_LOCKED));
        case 0x90:  // VK_NUMLOCK
            return KeyStateValue(false, impl_->ServerModifier(XKB_MOD_NAME_NUM, XKB_STATE_MODS_LOCKED));
        default:
            return impl_->others.GetKeyState(virtualKey);
    }
}

WindowHandle XkbLayoutKeyboard::GetForegroundWindow() { return impl_->others.GetForegroundWindow(); }

ThreadId XkbLayoutKeyboard::GetWindowThreadProcessId(WindowHandle window, std::uint32_t* processId) {
    return impl_->others.GetWindowThreadProcessId(window, processId);
}

// The handle fixes generation and group, so later queries that pass it are answered from the same
// table while it is cached.
KeyboardLayout XkbLayoutKeyboard::GetKeyboardLayout(ThreadId) {
    std::lock_guard lock(impl_->mutex);
    return impl_->Current().table.handle;
}

std::int16_t XkbLayoutKeyboard::VkKeyScanEx(char character, KeyboardLayout layout) {
    std::unique_lock lock(impl_->mutex);
    // The answer is computed under the lock, because another thread's refresh could erase the
    // table. For a foreign handle the lock is released before the other facility is called.
    if (const KeyboardLayoutTable* table = impl_->Find(layout)) return LayoutVkKeyScan(*table, character);
    lock.unlock();
    return impl_->others.VkKeyScanEx(character, layout);
}

std::uint32_t XkbLayoutKeyboard::MapVirtualKeyEx(std::uint32_t code, std::uint32_t mapType, KeyboardLayout layout) {
    std::unique_lock lock(impl_->mutex);
    if (const KeyboardLayoutTable* table = impl_->Find(layout)) return LayoutMapVirtualKey(*table, code, mapType);
    lock.unlock();
    return impl_->others.MapVirtualKeyEx(code, mapType, layout);
}

std::int32_t XkbLayoutKeyboard::KeyCharacter(std::uint8_t vk, std::uint16_t modifiers, bool capsLock,
                                             KeyboardLayout layout) {
    std::unique_lock lock(impl_->mutex);
    if (const KeyboardLayoutTable* table = impl_->Find(layout)) {
        return LayoutKeyCharacter(*table, vk, modifiers, capsLock);
    }
    lock.unlock();
    return impl_->others.KeyCharacter(vk, modifiers, capsLock, layout);
}

// Belongs to the current layout, not to a handle the caller may still hold; 0 when that layout
// needs no such key.
std::uint16_t XkbLayoutKeyboard::Level3Key() {
    std::lock_guard lock(impl_->mutex);
    return impl_->Current().level3Key;
}

std::string XkbLayoutKeyboard::LayoutName() {
    std::lock_guard lock(impl_->mutex);
    return impl_->Current().name;
}

bool XkbLayoutKeyboard::ChangesKeyboardState(std::uint16_t code) {
    std::lock_guard lock(impl_->mutex);
    const std::size_t keycode = std::size_t{code} + 8;
    return keycode < impl_->stateKeys.size() && impl_->stateKeys.test(keycode);
}

void XkbLayoutKeyboard::OwnChangeTaken() { impl_->askServer.store(true); }

#else  // no libxkbcommon

// Complete though empty, because the unique_ptr member needs a complete type to destroy.
struct XkbLayoutKeyboard::Impl {};
XkbLayoutKeyboard::XkbLayoutKeyboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XkbLayoutKeyboard::~XkbLayoutKeyboard() = default;

std::unique_ptr<XkbLayoutKeyboard> XkbLayoutKeyboard::ForNames(IKeyboard&, const XkbNames&, std::string* error) {
    if (error) *error = "built without libxkbcommon: no XKB layouts";
    return nullptr;
}

std::unique_ptr<XkbLayoutKeyboard> XkbLayoutKeyboard::ForDisplay(IKeyboard&, const char*, std::string* error) {
    if (error) *error = "built without libxkbcommon: no XKB layouts";
    return nullptr;
}

std::unique_ptr<XkbLayoutKeyboard> XkbLayoutKeyboard::ForKeymapText(IKeyboard&, const std::string&,
                                                                    std::string* error) {
    if (error) *error = "built without libxkbcommon: no XKB layouts";
    return nullptr;
}

bool XkbLayoutKeyboard::ReplaceKeymapText(const std::string&, std::string* error) {
    if (error) *error = "built without libxkbcommon: no XKB layouts";
    return false;
}

void XkbLayoutKeyboard::SelectGroup(std::uint32_t) {}
std::uint32_t XkbLayoutKeyboard::GroupCount() { return 0; }
std::string XkbLayoutKeyboard::KeymapText() { return {}; }

// Never reached: no object is made without the library.
std::int16_t XkbLayoutKeyboard::GetKeyState(int) { return 0; }
WindowHandle XkbLayoutKeyboard::GetForegroundWindow() { return WindowHandle::Null(); }
ThreadId XkbLayoutKeyboard::GetWindowThreadProcessId(WindowHandle, std::uint32_t*) { return 0; }
KeyboardLayout XkbLayoutKeyboard::GetKeyboardLayout(ThreadId) { return KeyboardLayout::Null(); }
std::int16_t XkbLayoutKeyboard::VkKeyScanEx(char, KeyboardLayout) { return kVkScanNone; }
std::uint32_t XkbLayoutKeyboard::MapVirtualKeyEx(std::uint32_t, std::uint32_t, KeyboardLayout) { return 0; }
std::int32_t XkbLayoutKeyboard::KeyCharacter(std::uint8_t, std::uint16_t, bool, KeyboardLayout) { return 0; }
std::uint16_t XkbLayoutKeyboard::Level3Key() { return 0; }
std::string XkbLayoutKeyboard::LayoutName() { return {}; }
bool XkbLayoutKeyboard::ChangesKeyboardState(std::uint16_t) { return false; }
void XkbLayoutKeyboard::OwnChangeTaken() {}

#endif  // ZEL_HAVE_XKBCOMMON

}  // namespace zel::posix
