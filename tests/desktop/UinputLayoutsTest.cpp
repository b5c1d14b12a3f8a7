// Every character code of the key table through the uinput backend on the
// us, us(intl), de, fr and ru layouts, in plain, shifted (shift latch, and
// Shift held on the desktop), Caps Lock, symbol and symbol-with-Caps-Lock
// contexts. The devices are pipes; the
// key events read back are run through an XKB state of the same layout, as
// the desktop would, and make the text a program would get (a dead key and
// Space give the accent). A character the layout has no key for arrives as
// nothing, with a debug line.
#if __has_include(<xkbcommon/xkbcommon.h>)

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keys/KeyAssignments.h"
#include "keys/KeyTable.h"
#include "keys/MouseSettings.h"
#include "platform/posix/desktop/UinputInput.h"
#include "platform/posix/desktop/XkbKeyboard.h"
#include "platform/sim/SimPlatform.h"
#include "tests/desktop/LayoutTable.h"

namespace zel::posix {
namespace {

struct LayoutCase {
    const char* name;
    const char* layout;
    const char* variant;
};

std::ostream& operator<<(std::ostream& out, const LayoutCase& c) { return out << c.name; }

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
    }
};

class UinputLayouts : public ::testing::TestWithParam<LayoutCase>, public test::LayoutDriver {
protected:
    void SetUp() override {
        if (!XkbNamesAvailable()) GTEST_SKIP() << "built without libxkbcommon";
        const LayoutCase& c = GetParam();
        XkbNames names;
        names.layout = c.layout;
        names.variant = c.variant;
        std::string error;
        layouts = XkbLayoutKeyboard::ForNames(sim.keyboard, names, &error);
        ASSERT_NE(layouts, nullptr) << error;
        input = CreateUinputInput(
            UniqueFd(keyboard.write), UniqueFd(mouse.write), [](int, unsigned long, std::uintptr_t) { return 0; },
            layouts.get(), [this](const std::string& line) { debug.push_back(line); }, &error);
        ASSERT_NE(input, nullptr) << error;
        platform.emplace(Platform{sim.threads, sim.queue, sim.timers, sim.devices, sim.sockets, *input, *layouts,
                                  sim.settings, sim.eventLog, sim.processes, sim.clock, sim.serviceManager});
        mouseSettings.emplace(sim.settings);
        table.emplace(*platform, *mouseSettings);
        // The desktop's view of the same layout.
        context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        const xkb_rule_names rules{"evdev", "pc105", c.layout, c.variant, nullptr};
        keymap = xkb_keymap_new_from_names(context, &rules, XKB_KEYMAP_COMPILE_NO_FLAGS);
        ASSERT_NE(keymap, nullptr);
        state = xkb_state_new(keymap);
    }

    void TearDown() override {
        table.reset();
        input.reset();
        if (state) xkb_state_unref(state);
        if (keymap) xkb_keymap_unref(keymap);
        if (context) xkb_context_unref(context);
    }

    void Tap(int code) override {
        table->Dispatch(static_cast<std::uint8_t>(code));
        table->Dispatch(static_cast<std::uint8_t>(code | 0x80));
    }

    // Shift pressed or released on the desktop's keyboard, as the desktop and
    // the key translation see it: through the same device, so that the
    // desktop's state has it in order with the keys.
    void SetShiftHeld(bool down) override {
        sim.keyboard.SetShiftDown(down);
        InputRecord r;
        r.type = kInputKeyboard;
        r.ki = KeyboardInput();
        r.ki.wVk = 0x10;
        r.ki.wScan = down ? 0x2A : 0xAA;
        r.ki.dwFlags = down ? 0 : kKeyeventfKeyUp;
        input->SendInput(1, &r);
    }

    // Caps Lock as the desktop and the key translation see it.
    void SetCapsLock(bool on) override {
        sim.keyboard.SetCapsLock(on);
        const bool locked = xkb_state_mod_name_is_active(state, XKB_MOD_NAME_CAPS, XKB_STATE_MODS_LOCKED) > 0;
        if (locked != on) {
            xkb_state_update_key(state, KEY_CAPSLOCK + 8, XKB_KEY_DOWN);
            xkb_state_update_key(state, KEY_CAPSLOCK + 8, XKB_KEY_UP);
        }
    }

    // The text of the key events written since the last call.
    std::u32string Text() override {
        std::vector<std::string> presses;
        input_event e;
        while (::read(keyboard.read, &e, sizeof e) == static_cast<ssize_t>(sizeof e)) {
            if (e.type != EV_KEY) continue;
            const xkb_keycode_t keycode = e.code + 8;
            if (e.value == 1) {
                char name[64];
                xkb_keysym_get_name(xkb_state_key_get_one_sym(state, keycode), name, sizeof name);
                presses.push_back(name);
            }
            xkb_state_update_key(state, keycode, e.value == 0 ? XKB_KEY_UP : XKB_KEY_DOWN);
        }
        return test::TextOfPresses(presses, [](const std::string& name) {
            return static_cast<char32_t>(xkb_keysym_to_utf32(xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS)));
        });
    }

    void BeforeKey() override { debug.clear(); }

    sim::SimPlatform sim;
    Pipe keyboard;
    Pipe mouse;
    std::unique_ptr<XkbLayoutKeyboard> layouts;
    std::unique_ptr<IInput> input;
    std::optional<Platform> platform;
    std::optional<CMouseSettings> mouseSettings;
    std::optional<CKeyTable> table;
    std::vector<std::string> debug;
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;
};

TEST_P(UinputLayouts, EveryCharacterCodeTypesItsLabelOrIsDropped) {
    const char* name = GetParam().name;
    const KeyboardLayout layout = layouts->GetKeyboardLayout(0);
    test::ForEveryCharacter(
        *this, [&](const KeyAssignment& a, test::LayoutContext context, const std::u32string& text) {
            const char label = test::LabelOf(a, context);
            const std::u32string expected(1, static_cast<char32_t>(static_cast<unsigned char>(label)));
            const bool lacking = layouts->VkKeyScanEx(label, layout) == kVkScanNone;
            const std::string where =
                std::string(name) + " code " + std::to_string(a.code) + " " + test::kLayoutContextNames[context];
            if (lacking) {
                EXPECT_EQ(test::Printable(text), "") << where;
                ASSERT_FALSE(debug.empty()) << where;
                EXPECT_NE(debug.front().find("dropped"), std::string::npos) << where << ": " << debug.front();
            } else {
                EXPECT_EQ(test::Printable(text), test::Printable(expected)) << where;
                EXPECT_TRUE(debug.empty()) << where << ": " << debug.front();
            }
        });
}

INSTANTIATE_TEST_SUITE_P(Layouts, UinputLayouts,
                         ::testing::Values(LayoutCase{"us", "us", ""}, LayoutCase{"intl", "us", "intl"},
                                           LayoutCase{"de", "de", ""}, LayoutCase{"fr", "fr", ""},
                                           LayoutCase{"ru", "ru", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel::posix

#endif  // libxkbcommon headers
