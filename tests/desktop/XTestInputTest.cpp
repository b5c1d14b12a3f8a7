// The XTest backend and the X server's layouts against a private Xvfb: the
// records go in through XTest, an X client reads the key events and the
// pointer back.
#if __has_include(<X11/Xlib.h>) && __has_include(<X11/extensions/XTest.h>)

#include <linux/input-event-codes.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/KeyboardLayouts.h"
#include "platform/posix/desktop/XTestInput.h"
#include "platform/posix/desktop/XkbKeyboard.h"
#include "platform/sim/SimPlatform.h"
#include "tests/desktop/XvfbServer.h"

namespace zel::posix {
namespace {

using test::Describe;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Builds a keyboard record in which a release is marked twice, by the key-up flag and by the high
// bit of the scan code: letting go of scan 0x1E is sent as 0x9E. The virtual key is the same both
// ways.
InputRecord Key(std::uint16_t vk, std::uint8_t scan, bool pressed, bool extended = false) {
    InputRecord r;
    r.type = kInputKeyboard;
    // Assigned as a whole first, so the fields not set below have defined values.
    r.ki = KeyboardInput();
    r.ki.wVk = vk;
    r.ki.wScan = pressed ? scan : (scan | 0x80);
    r.ki.dwFlags = (extended ? kKeyeventfExtendedKey : 0) | (pressed ? 0 : kKeyeventfKeyUp);
    return r;
}

// Records are flushed to the server, not waited for, and the layouts read
// the server's notifications as they come: what another client sees, and a
// change another client made, show a moment later.
template <class Condition>
bool Eventually(Condition condition) {
    // The steady clock keeps the limit right even when the wall clock is set during a run. The
    // condition is tried before the deadline is looked at, so it runs at least once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

InputRecord Mouse(std::int32_t dx, std::int32_t dy, std::uint32_t flags) {
    InputRecord r;
    r.type = kInputMouse;
    r.mi.dx = dx;
    r.mi.dy = dy;
    r.mi.dwFlags = flags;
    return r;
}

class XTestOnXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed ASSERT here returns from SetUp, and GoogleTest then leaves out the
        // test body.
        if (!XTestAvailable() || !XkbDisplayAvailable()) GTEST_SKIP() << "built without XTest or xkbcommon-x11";
        if (!test::ProgramOnPath("Xvfb")) GTEST_SKIP() << "no Xvfb";
        std::string error;
        ASSERT_TRUE(server.Start(&error, DisplayNumber())) << error;
        // The watcher selects key events before a test opens the backend. Events sent before the
        // selection would not be delivered to it.
        watcher = std::make_unique<test::RootWatcher>(server.Display());
        ASSERT_TRUE(watcher->Ok());
    }

    // The server's display number; -1 for the first free one.
    virtual int DisplayNumber() const { return -1; }

    // Called by each test rather than by SetUp, so that a test can first give the server another
    // layout. The backend receives the layouts as plain pointers, so they have to outlive it.
    void Open() {
        std::string error;
        layouts = XkbLayoutKeyboard::ForDisplay(sim.keyboard, server.Display().c_str(), &error);
        ASSERT_NE(layouts, nullptr) << error;
        input = OpenXTestInput(
            server.Display().c_str(), layouts.get(), layouts.get(),
            [this](const std::string& line) { debug.push_back(line); }, &error);
        ASSERT_NE(input, nullptr) << error;
    }

    // One batch, delivered as the input batch does.
    void Batch(std::initializer_list<InputRecord> records) {
        // The thread moves to the input desktop for the length of the batch, and each record goes
        // in by its own SendInput call.
        const DesktopHandle desktop = input->OpenInputDesktop(0, false, kInputDesktopAccess);
        const DesktopHandle saved = input->GetThreadDesktop(0);
        input->SetThreadDesktop(desktop);
        for (const InputRecord& r : records) input->SendInput(1, &r);
        // Put back before the close, so the handle being closed is no longer the thread's desktop.
        input->SetThreadDesktop(saved);
        input->CloseDesktop(desktop);
    }

    // Members are destroyed from the last to the first: the backend goes before the layouts it
    // points to, and the server stops after its clients have gone. Keep that order when adding
    // members.
    test::XvfbServer server;
    std::unique_ptr<test::RootWatcher> watcher;
    sim::SimPlatform sim;
    std::unique_ptr<XkbLayoutKeyboard> layouts;
    std::unique_ptr<IInput> input;
    std::vector<std::string> debug;
};

TEST_F(XTestOnXvfb, LetterArrivesAsItsKeysym) {
    Open();
    Batch({Key('A', 0x1E, true)});
    Batch({Key('A', 0x1E, false)});
    EXPECT_THAT(Describe(watcher->Keys(2)), ElementsAre("+a", "-a"));
}

// Keysyms are looked up with the modifiers held at the event. Shift is let go last, so the
// letter's release still reads "-A"; with Shift released first it would read "-a".
TEST_F(XTestOnXvfb, ShiftedLetterIsUpperCase) {
    Open();
    Batch({Key(0x10, 0x2A, true), Key('A', 0x1E, true)});
    Batch({Key('A', 0x1E, false), Key(0x10, 0x2A, false)});
    EXPECT_THAT(Describe(watcher->Keys(4)), ElementsAre("+Shift_L", "+A", "-A", "-Shift_L"));
}

// Both pairs carry scan code 0x47. Only the virtual key and the extended flag tell Home from the
// numeric pad's 7.
TEST_F(XTestOnXvfb, ExtendedAndNumericPadKeysAreTheirOwnKeys) {
    Open();
    Batch({Key(0x24, 0x47, true, true), Key(0x24, 0x47, false, true), Key(0x67, 0x47, true), Key(0x67, 0x47, false)});
    // Without Num Lock the numeric pad's 7 is KP_Home, not Home.
    EXPECT_THAT(Describe(watcher->Keys(4)), ElementsAre("+Home", "-Home", "+KP_Home", "-KP_Home"));
}

// Six records become four events: Ctrl and Alt held together stand for AltGr on this layout, so
// they arrive as the one ISO_Level3_Shift, and Q under it gives "at".
TEST_F(XTestOnXvfb, GermanAltGrCharacterArrivesThroughTheLevel3Shift) {
    ASSERT_TRUE(server.SetLayout("de"));
    Open();
    Batch({Key(0x11, 0x1D, true), Key(0x12, 0x38, true), Key('Q', 0x10, true)});
    Batch({Key('Q', 0x10, false), Key(0x12, 0x38, false), Key(0x11, 0x1D, false)});
    EXPECT_THAT(Describe(watcher->Keys(4)), ElementsAre("+ISO_Level3_Shift", "+at", "-at", "-ISO_Level3_Shift"));
}

// The same six records as in the German test. The us layout has no level-3 key, so Ctrl and Alt
// reach the client as themselves.
TEST_F(XTestOnXvfb, UsCtrlAltStaysCtrlAlt) {
    Open();
    Batch({Key(0x11, 0x1D, true), Key(0x12, 0x38, true), Key('Q', 0x10, true)});
    Batch({Key('Q', 0x10, false), Key(0x12, 0x38, false), Key(0x11, 0x1D, false)});
    const std::vector<test::SeenKey> keys = watcher->Keys(6);
    EXPECT_THAT(Describe(keys), ElementsAre("+Control_L", "+Alt_L", "+q", "-q", "-Alt_L", "-Control_L"));
    ASSERT_EQ(keys.size(), 6u);
    // Entry 2 is the press of q, and its state must show both modifiers down at that moment.
    EXPECT_EQ(keys[2].state & (ControlMask | Mod1Mask), unsigned{ControlMask | Mod1Mask});
}

// With scan code 0 the key can be found only from its virtual key. X keycodes are the evdev codes
// plus 8, hence the sum below.
TEST_F(XTestOnXvfb, OemKeyArrivesAsItsKeycode) {
    Open();
    Batch({Key(0xE9, 0, true), Key(0xE9, 0, false)});
    const std::vector<test::SeenKey> keys = watcher->Keys(2);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].keycode, unsigned{KEY_SETUP + 8});
    EXPECT_TRUE(keys[0].press);
    EXPECT_FALSE(keys[1].press);
}

TEST_F(XTestOnXvfb, PointerMovesByTheRecordsSteps) {
    Open();
    // A known start away from the screen's edges, so no step is cut off: 100 + 3 - 1 = 102 across
    // and 100 - 2 = 98 down.
    watcher->WarpPointer(100, 100);
    Batch({Mouse(3, 0, kMouseeventfMove)});
    Batch({Mouse(-1, -2, kMouseeventfMove)});
    EXPECT_TRUE(Eventually([&] { return watcher->Pointer() == std::make_pair(102, 98); }));
}

TEST_F(XTestOnXvfb, ButtonsPressAndRelease) {
    Open();
    const auto buttons = [this] {
        Window root, child;
        int x, y, wx, wy;
        unsigned int mask = 0;
        XQueryPointer(watcher->Get(), DefaultRootWindow(watcher->Get()), &root, &child, &x, &y, &wx, &wy, &mask);
        // The mask also holds modifier and lock bits, which would upset the exact comparisons
        // below. X counts the right button as 3, the middle one as 2.
        return mask & (Button1Mask | Button2Mask | Button3Mask);
    };
    Batch({Mouse(0, 0, kMouseeventfLeftDown)});
    EXPECT_TRUE(Eventually([&] { return buttons() == Button1Mask; })) << buttons();
    Batch({Mouse(0, 0, kMouseeventfLeftUp), Mouse(0, 0, kMouseeventfRightDown)});
    EXPECT_TRUE(Eventually([&] { return buttons() == Button3Mask; })) << buttons();
    Batch({Mouse(0, 0, kMouseeventfRightUp)});
    EXPECT_TRUE(Eventually([&] { return buttons() == 0; })) << buttons();
}

TEST_F(XTestOnXvfb, LayoutFollowsTheServersKeymap) {
    Open();
    const KeyboardLayout us = layouts->GetKeyboardLayout(0);
    EXPECT_EQ(layouts->VkKeyScanEx('@', us), LayoutVkKeyScan(*FindKeyboardLayout(kLayoutUsEnglish), '@'));
    EXPECT_EQ(layouts->Level3Key(), 0);
    ASSERT_TRUE(server.SetLayout("de"));
    // The handle changes with the keymap, so a new handle shows that the layouts have taken up the
    // change without being opened again.
    ASSERT_TRUE(Eventually([&] { return layouts->GetKeyboardLayout(0) != us; }));
    const KeyboardLayout de = layouts->GetKeyboardLayout(0);
    EXPECT_EQ(layouts->VkKeyScanEx('@', de), LayoutVkKeyScan(*FindKeyboardLayout(kLayoutGerman), '@'));
    EXPECT_EQ(layouts->VkKeyScanEx('z', de), 'Z');
    // German swaps Y and Z, so Z sits at 0x15, where us has Y.
    EXPECT_EQ(layouts->MapVirtualKeyEx('Z', kMapvkVkToVsc, de), 0x15u);
    EXPECT_EQ(layouts->Level3Key(), KEY_RIGHTALT);
    EXPECT_EQ(layouts->LayoutName(), "German");
}

TEST_F(XTestOnXvfb, GroupSwitchChangesTheLayout) {
    ASSERT_EQ(test::RunProgram({"setxkbmap", "-display", server.Display(), "-layout", "us,de"}), 0);
    Open();
    EXPECT_EQ(layouts->VkKeyScanEx('y', layouts->GetKeyboardLayout(0)), 'Y');
    // Lock the second group, as a layout switch does.
    XkbLockGroup(watcher->Get(), XkbUseCoreKbd, 1);
    // Sends the buffered lock request and waits until the server has handled it; the layouts
    // listen on a connection of their own.
    XSync(watcher->Get(), False);
    EXPECT_TRUE(Eventually([&] { return layouts->LayoutName() == "German"; })) << layouts->LayoutName();
    // 0x2C is the place of the us Z; under the first group Y would still map to 0x15.
    EXPECT_EQ(layouts->MapVirtualKeyEx('Y', kMapvkVkToVsc, layouts->GetKeyboardLayout(0)), 0x2Cu);
}

TEST_F(XTestOnXvfb, KeyStateComesFromTheServer) {
    Open();
    EXPECT_EQ(layouts->GetKeyState(0x10) & 0x80, 0);
    Batch({Key(0x10, 0x2A, true)});
    // Bit 0x80 means the key is down, bit 0x01 that a lock is on. Caps Lock is pressed and
    // released below, so only its lock bit remains to be seen.
    EXPECT_NE(layouts->GetKeyState(0x10) & 0x80, 0);
    Batch({Key(0x10, 0x2A, false), Key(0x14, 0x3A, true), Key(0x14, 0x3A, false)});
    EXPECT_EQ(layouts->GetKeyState(0x10) & 0x80, 0);
    EXPECT_EQ(layouts->GetKeyState(0x14) & 0x01, 1);
}

// A server that goes away while the backend goes on. Its display number
// lies far above the first free ones the other tests' servers take: the
// backend connects again to the display it was given, and on a number just
// freed it would find another test's new server and type into it.
class LostXServer : public XTestOnXvfb {
protected:
    // Gives 5000 to 9999, spread by process id so that parallel runs seldom meet: process 12345
    // takes display 7345.
    int DisplayNumber() const override { return 5000 + static_cast<int>(::getpid() % 5000); }
};

TEST_F(LostXServer, LostServerDropsRecordsWithoutEndingTheProcess) {
    Open();
    // Closed while the server still runs, because Xlib's default handler ends the process when a
    // connection breaks under it.
    watcher.reset();
    server.Stop();
    Batch({Key('A', 0x1E, true), Key('A', 0x1E, false)});
    EXPECT_FALSE(debug.empty());
    // The layouts keep their last keymap.
    EXPECT_EQ(layouts->VkKeyScanEx('a', layouts->GetKeyboardLayout(0)), 'A');
}

}  // namespace
}  // namespace zel::posix

#endif  // X11 and XTest headers
