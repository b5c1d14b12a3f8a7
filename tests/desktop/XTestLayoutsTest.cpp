// Every character code of the key table typed through XTest into a private
// Xvfb on the us, us(intl), de, fr and ru layouts, in plain, shifted (shift
// latch, and Shift held on the desktop), Caps Lock, symbol and
// symbol-with-Caps-Lock contexts, read back as
// the text a program would get: the keysyms of the key presses, modifiers
// left out, a dead key followed by Space taken as its accent.
#if __has_include(<X11/Xlib.h>) && __has_include(<X11/extensions/XTest.h>)

#include <linux/input-event-codes.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keys/KeyAssignments.h"
#include "keys/KeyTable.h"
#include "keys/MouseSettings.h"
#include "platform/posix/desktop/XTestInput.h"
#include "platform/posix/desktop/XkbKeyboard.h"
#include "platform/sim/SimPlatform.h"
#include "tests/desktop/LayoutTable.h"
#include "tests/desktop/XvfbServer.h"

namespace zel::posix {
namespace {

struct LayoutCase {
    const char* name;
    std::vector<std::string> setxkbmap;
};

std::ostream& operator<<(std::ostream& out, const LayoutCase& c) { return out << c.name; }

constexpr unsigned kMarkerKeycode = KEY_F24 + 8;

char32_t KeysymCharacter(const std::string& name) {
    const KeySym sym = XStringToKeysym(name.c_str());
    if (sym >= 0x20 && sym < 0x100) return static_cast<char32_t>(sym);
    if ((sym & 0xFF000000) == 0x01000000) return static_cast<char32_t>(sym & 0x00FFFFFF);
    return 0;
}

class XTestLayouts : public ::testing::TestWithParam<LayoutCase>, public test::LayoutDriver {
protected:
    void SetUp() override {
        if (!XTestAvailable() || !XkbDisplayAvailable()) GTEST_SKIP() << "built without XTest or xkbcommon-x11";
        if (!test::ProgramOnPath("Xvfb") || !test::ProgramOnPath("setxkbmap")) GTEST_SKIP() << "no Xvfb";
        std::string error;
        ASSERT_TRUE(server.Start(&error)) << error;
        // Connected before setxkbmap and kept: the server keeps its keymap
        // only while a client is connected.
        watcher = XOpenDisplay(server.Display().c_str());
        ASSERT_NE(watcher, nullptr);
        XSelectInput(watcher, DefaultRootWindow(watcher), KeyPressMask | KeyReleaseMask);
        XSync(watcher, False);
        std::vector<std::string> args = {"setxkbmap", "-display", server.Display()};
        args.insert(args.end(), GetParam().setxkbmap.begin(), GetParam().setxkbmap.end());
        ASSERT_EQ(test::RunProgram(args), 0);
        layouts = XkbLayoutKeyboard::ForDisplay(sim.keyboard, server.Display().c_str(), &error);
        ASSERT_NE(layouts, nullptr) << error;
        input = OpenXTestInput(
            server.Display().c_str(), layouts.get(), layouts.get(),
            [this](const std::string& line) { debug.push_back(line); }, &error);
        ASSERT_NE(input, nullptr) << error;
        platform.emplace(Platform{sim.threads, sim.queue, sim.timers, sim.devices, sim.sockets, *input, *layouts,
                                  sim.settings, sim.eventLog, sim.processes, sim.clock, sim.serviceManager});
        mouse.emplace(sim.settings);
        table.emplace(*platform, *mouse);
    }

    void TearDown() override {
        table.reset();
        input.reset();
        layouts.reset();
        if (watcher) XCloseDisplay(watcher);
    }

    void Tap(int code) override {
        table->Dispatch(static_cast<std::uint8_t>(code));
        table->Dispatch(static_cast<std::uint8_t>(code | 0x80));
    }

    // Presses or releases a key straight through the backend.
    void Direct(std::uint16_t vk, std::uint8_t scan, bool pressed) {
        InputRecord r;
        r.type = kInputKeyboard;
        r.ki = KeyboardInput();
        r.ki.wVk = vk;
        r.ki.wScan = pressed ? scan : (scan | 0x80);
        r.ki.dwFlags = pressed ? 0 : kKeyeventfKeyUp;
        input->SendInput(1, &r);
        input->SetThreadDesktop(input->GetThreadDesktop(0));
    }

    void SetShiftHeld(bool down) override { Direct(0x10, 0x2A, down); }

    // Caps Lock toggled through the backend when it is not as asked.
    void SetCapsLock(bool on) override {
        if (on == capsLock) return;
        Direct(0x14, 0x3A, true);
        Direct(0x14, 0x3A, false);
        capsLock = on;
    }

    // The text the key presses since the last call make, up to a marker key
    // sent through the backend.
    std::u32string Text() override {
        Direct(0x87, 0x76, true);
        Direct(0x87, 0x76, false);
        std::vector<std::string> presses;
        for (;;) {
            if (XPending(watcher) == 0) {
                pollfd p{ConnectionNumber(watcher), POLLIN, 0};
                if (::poll(&p, 1, 5000) <= 0) {
                    ADD_FAILURE() << "no marker key";
                    break;
                }
                if (XPending(watcher) == 0) continue;
            }
            XEvent event;
            XNextEvent(watcher, &event);
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
                continue;
            }
            if (event.type != KeyPress && event.type != KeyRelease) continue;
            if (event.xkey.keycode == kMarkerKeycode) {
                if (event.type == KeyRelease) break;
                continue;
            }
            if (event.type != KeyPress) continue;
            KeySym sym = NoSymbol;
            char text[16];
            XLookupString(&event.xkey, text, sizeof text, &sym, nullptr);
            const char* name = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
            presses.push_back(name ? name : "NoSymbol");
        }
        return test::TextOfPresses(presses, [](const std::string& name) {
            const char32_t c = KeysymCharacter(name);
            if (!c) ADD_FAILURE() << "keysym " << name;
            return c;
        });
    }

    test::XvfbServer server;
    Display* watcher = nullptr;
    sim::SimPlatform sim;
    std::unique_ptr<XkbLayoutKeyboard> layouts;
    std::unique_ptr<IInput> input;
    std::optional<Platform> platform;
    std::optional<CMouseSettings> mouse;
    std::optional<CKeyTable> table;
    std::vector<std::string> debug;
    bool capsLock = false;
};

TEST_P(XTestLayouts, EveryCharacterCodeTypesItsLabel) {
    const char* layout = GetParam().name;
    test::ForEveryCharacter(*this, [&](const KeyAssignment& a, test::LayoutContext context,
                                       const std::u32string& text) {
        const std::u32string expected(1, static_cast<char32_t>(static_cast<unsigned char>(test::LabelOf(a, context))));
        EXPECT_EQ(test::Printable(text), test::Printable(expected))
            << layout << " code " << int{a.code} << " " << test::kLayoutContextNames[context];
    });
}

INSTANTIATE_TEST_SUITE_P(Layouts, XTestLayouts,
                         ::testing::Values(LayoutCase{"us", {"us"}},
                                           LayoutCase{"intl", {"-layout", "us", "-variant", "intl"}},
                                           LayoutCase{"de", {"de"}}, LayoutCase{"fr", {"fr"}},
                                           LayoutCase{"ru", {"ru"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel::posix

#endif  // X11 and XTest headers
