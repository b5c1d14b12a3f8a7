// Keyboard layouts from real XKB keymaps (libxkbcommon): the VkKeyScanExA and
// MapVirtualKeyExA answers computed from the keymap the desktop types with,
// so the key translation picks the keys and modifiers of the user's layout.
//
// - For XTest: the X server's current keymap and group, followed as they
//   change (setxkbmap, a group switch); the Shift, Ctrl, Alt, Caps Lock and
//   Num Lock state comes from the server too. Each look reads the
//   notifications the server has pushed, without a round trip; after the
//   XTest sink's own events changed the state (OwnChangeTaken), the next
//   look asks the server, so that it sees them.
// - For uinput: a keymap compiled from layout names (a setting, else the
//   system's keyboard configuration, else "us").
//
// The other keyboard calls (the foreground window, the state of other keys)
// go to the keyboard facility handed in. Built without libxkbcommon, the
// factories fail with an error saying so.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/Keyboard.h"
#include "platform/KeyboardLayouts.h"
#include "platform/posix/desktop/EvdevInput.h"

namespace zel::posix {

inline constexpr const char* kSystemKeyboardConfig = "/etc/default/keyboard";

// The names a keymap is compiled from; empty ones take the library defaults.
struct XkbNames {
    std::string rules;
    std::string model;
    std::string layout;
    std::string variant;
    std::string options;
};

// "de", "de(nodeadkeys)", "us,de": the layout list, variants in parentheses.
XkbNames ParseLayoutSetting(std::string_view setting);
// XKBMODEL, XKBLAYOUT, XKBVARIANT and XKBOPTIONS of a keyboard configuration
// file (as /etc/default/keyboard); layout "us" when it names none or is absent.
XkbNames ReadKeyboardConfig(const std::string& path);

// True when built with libxkbcommon (and, for ForDisplay, xkbcommon-x11).
bool XkbNamesAvailable();
bool XkbDisplayAvailable();

class XkbLayoutKeyboard final : public IKeyboard, public ILevel3Source, public IServerStateFollower {
public:
    static std::unique_ptr<XkbLayoutKeyboard> ForNames(IKeyboard& others, const XkbNames& names, std::string* error);
    // display null: $DISPLAY.
    static std::unique_ptr<XkbLayoutKeyboard> ForDisplay(IKeyboard& others, const char* display, std::string* error);
    // A keymap in the XKB text format, as a Wayland compositor hands its
    // clients; its first group is active until SelectGroup says otherwise.
    static std::unique_ptr<XkbLayoutKeyboard> ForKeymapText(IKeyboard& others, const std::string& text,
                                                            std::string* error);
    // For a keyboard made from names or text: the session changed its keymap,
    // or its active group. The next look uses them.
    bool ReplaceKeymapText(const std::string& text, std::string* error);
    void SelectGroup(std::uint32_t group);
    std::uint32_t GroupCount();
    // The current keymap in the XKB text format (to hand a compositor).
    std::string KeymapText();
    ~XkbLayoutKeyboard() override;

    std::int16_t GetKeyState(int virtualKey) override;
    WindowHandle GetForegroundWindow() override;
    ThreadId GetWindowThreadProcessId(WindowHandle window, std::uint32_t* processId) override;
    // The current layout, whatever the thread.
    KeyboardLayout GetKeyboardLayout(ThreadId thread) override;
    // For a layout handle of another facility, that facility answers.
    std::int16_t VkKeyScanEx(char character, KeyboardLayout layout) override;
    std::uint32_t MapVirtualKeyEx(std::uint32_t code, std::uint32_t mapType, KeyboardLayout layout) override;
    std::int32_t KeyCharacter(std::uint8_t vk, std::uint16_t modifiers, bool capsLock, KeyboardLayout layout) override;

    std::uint16_t Level3Key() override;

    bool ChangesKeyboardState(std::uint16_t code) override;
    void OwnChangeTaken() override;
    // The current layout's name, e.g. "German", for the start-up line.
    std::string LayoutName();

    struct Impl;

private:
    explicit XkbLayoutKeyboard(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zel::posix
