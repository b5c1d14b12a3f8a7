// The layout answers of one XKB keymap and group, in the form of the layout
// tables (VkKeyScanExA per character, MapVirtualKeyExA per virtual key), plus
// the key that selects the third level. Used by XkbLayoutKeyboard; needs
// libxkbcommon, so only files built with it include this header.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/KeyboardLayouts.h"

namespace zel::posix {

struct XkbLayoutData {
    KeyboardLayoutTable table{};
    std::string name;             // the group's name in the keymap, e.g. "German"
    std::uint16_t level3Key = 0;  // evdev code; 0 when the layout has no third level
};

// The keycode of an evdev key in the keymap; 0 when the keymap lacks it.
using KeycodeOf = std::function<xkb_keycode_t(std::uint16_t evdev)>;

// Virtual keys follow the Windows conventions: the keys outside the typing
// block keep their fixed scan codes; the digit row is '0'..'9' by position;
// a key whose first level is a Latin letter is that letter's virtual key;
// the OEM keys are named after the character on them as the Windows US and
// German layouts name them, else after their US position, else the first
// free OEM virtual key. A character is looked for on the typing block at
// the fewest modifiers (none, Shift, level 3 = Ctrl+Alt, Shift with level
// 3), a dead key standing for its spacing accent only where no key types the
// character itself; the key beside the left Shift is taken last, since many
// keyboards lack it and its characters are on other keys too.
std::unique_ptr<XkbLayoutData> BuildXkbLayout(xkb_keymap* keymap, xkb_layout_index_t group, KeyboardLayout handle,
                                              const KeycodeOf& keycodeOf);

}  // namespace zel::posix
