// The dispatch: decoding the key code byte, the context it samples, the
// layout of the foreground window, and the key switch.
#include <algorithm>

#include "KeyCaseRunner.h"

namespace zel::test {
namespace {

// Feeds key code bytes to the key table and checks the input records and facility calls that come
// out. Table cases go through RunKeyCase, while the tests that need call logs or a special
// keyboard state drive a KeyHarness directly. A harness joins a simulated platform with a key
// table: Setup comes first, then state is arranged, then keys are run and the sent lines are
// compared. Tests that count calls clear the kernel's log after the arranging, so that only the
// action under test is counted.
class DispatchBytes : public ::testing::TestWithParam<KeyCase> {};
TEST_P(DispatchBytes, Records) { RunKeyCase(GetParam()); }
// The high bit of the byte marks a release and the low seven bits are the key code: 0x3F is key 63
// going down, and 0x3F + 0x80 = 0xBF is the same key going up.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, DispatchBytes,
    ::testing::Values(KeyCase{"Press63", "", "0x3F", "+A"}, KeyCase{"Release63", "", "0xBF", "-A"},
                      KeyCase{"Press1", "", "0x01", "+F9"}, KeyCase{"Press89", "", "0x59", "+oem96"},
                      KeyCase{"Release89", "", "0xD9", "-oem96"},
                      // Caps Lock on, Shift up, shift latch idle: shifted ('+', not '=' with Shift).
                      KeyCase{"CapsLockShifts", "de caps", "+72 -72", "+OemPlus -OemPlus", 0, 0},
                      // Shift down: '+', which German types without Shift, so Shift is let up around it.
                      KeyCase{"ShiftDownShifts", "de shift", "+72 -72", "-Shift +OemPlus -OemPlus +Shift", 0, 0},
                      KeyCase{"UnshiftedGerman", "de", "+72 -72", "+Shift +0 -0 -Shift"},
                      // Shift latch in state 2 while GetKeyState says Shift is up: shifted.
                      KeyCase{"ShiftLatchShifts", "de", "+78 -78 +72 -72",
                              "+Shift -Shift +OemPlus -OemPlus +Shift -Shift", 0, 0},
                      KeyCase{"ShiftChangesBetweenEvents", "de", "shift=1 +72 -72 shift=0 +72 -72",
                              "-Shift +OemPlus -OemPlus +Shift +Shift +0 -0 -Shift"}),
    CaseName);

// Codes 0 and 90..127, pressed or released, are dropped: no record, no call
// to the keyboard or input facility, no latch change.
class IgnoredBytes : public ::testing::TestWithParam<int> {};

TEST_P(IgnoredBytes, NothingHappens) {
    KeyHarness harness;
    harness.Setup("");
    // Both latches start out of their idle state, so that a dropped byte that cleared or advanced
    // them would show up below.
    harness.Latches().shiftKey.latchState = LatchState::Latched;
    harness.Latches().symbolKey.latchState = LatchState::Latched;
    // Forgets the calls logged so far; otherwise the zero counts below could be upset by the
    // preparation.
    harness.sim.kernel.ClearCalls();
    harness.table->Dispatch(static_cast<std::uint8_t>(GetParam()));
    EXPECT_TRUE(harness.sim.input.Lines().empty());
    EXPECT_EQ(harness.sim.kernel.CountCalls("Input."), 0u);
    EXPECT_EQ(harness.sim.kernel.CountCalls("Keyboard."), 0u);
    EXPECT_EQ(harness.Latches().shiftKey.latchState, LatchState::Latched);
    EXPECT_EQ(harness.Latches().symbolKey.latchState, LatchState::Latched);
}

// Both ends of the ignored ranges, plus 0x6E (110) from the middle. 0x80 is code 0 with the
// release bit, 0xDA is 90 (0x5A) released and 0xFF is 127 (0x7F) released.
INSTANTIATE_TEST_SUITE_P(Dispatch, IgnoredBytes, ::testing::Values(0x00, 0x80, 0x5A, 0xDA, 0x7F, 0xFF, 0x6E),
                         [](const auto& info) {
                             // Eight bytes hold "Byte", two hex digits and the terminating zero,
                             // seven in all.
                             char name[8];
                             std::snprintf(name, sizeof name, "Byte%02X", info.param);
                             return std::string(name);
                         });

// Keeps the keyboard calls that sample state, in order. Character and scan code lookups are left
// out, because they depend on which key is translated and not on the sampling under test.
std::vector<std::string> KeyboardCalls(const sim::SimKernel& kernel) {
    std::vector<std::string> calls;
    for (const std::string& call : kernel.Calls()) {
        if (call.rfind("Keyboard.", 0) == 0 && call.rfind("Keyboard.VkKeyScan", 0) != 0 &&
            call.rfind("Keyboard.MapVirtualKey", 0) != 0) {
            // Cuts the logged result off, so the comparison covers call names and arguments only;
            // a call logged without a result stays whole.
            calls.push_back(call.substr(0, call.find(" ->")));
        }
    }
    return calls;
}

// The codes are the virtual keys of Shift (0x10), Caps Lock (0x14) and Num Lock (0x90). The window
// is tied to thread 321, so seeing 321 in the last call proves that the layout is asked for the
// window's thread and not for the caller's.
TEST(Dispatch, SamplesShiftCapsNumLockThenTheForegroundLayout) {
    KeyHarness harness;
    harness.Setup("");
    harness.sim.keyboard.SetForegroundWindow(WindowHandle(0x77), 321);
    harness.sim.kernel.ClearCalls();
    harness.table->Dispatch(0x01);
    EXPECT_EQ(KeyboardCalls(harness.sim.kernel),
              (std::vector<std::string>{"Keyboard.GetKeyState 0x10", "Keyboard.GetKeyState 0x14",
                                        "Keyboard.GetKeyState 0x90", "Keyboard.GetForegroundWindow",
                                        "Keyboard.GetWindowThreadProcessId 0x77", "Keyboard.GetKeyboardLayout 321"}));
}

// Only thread 321 is given the German layout. Z tells the two apart: its virtual key 0x5A has scan
// code 0x15 on the German layout and 0x2c on the US one.
TEST(Dispatch, UsesTheForegroundWindowsLayout) {
    KeyHarness harness;
    harness.Setup("us");
    harness.sim.keyboard.SetThreadLayout(321, kLayoutGerman);
    harness.sim.keyboard.SetForegroundWindow(WindowHandle(0x77), 321);
    harness.Run("+79 -79");
    EXPECT_EQ(harness.Lines(), KeyHarness::Expected("+Z -Z", kLayoutGerman));
}

TEST(Dispatch, WithoutForegroundWindowUsesTheCallingThreadsLayout) {
    KeyHarness harness;
    harness.Setup("us");
    // No foreground window is set here, so the German layout can only be found through the calling
    // thread.
    harness.sim.keyboard.SetThreadLayout(harness.sim.kernel.CurrentThreadId(), kLayoutGerman);
    harness.Run("+79 -79");
    EXPECT_EQ(harness.Lines(), KeyHarness::Expected("+Z -Z", kLayoutGerman));
    // Thread 0 stands for the calling thread in GetKeyboardLayout. The count is two because the
    // press and the release each look the layout up again.
    EXPECT_EQ(harness.sim.kernel.CountCalls("Keyboard.GetKeyboardLayout 0"), 2u);
}

TEST(Dispatch, SampleModifiersReadsTheKeyboardState) {
    struct Row {
        bool shift, caps, num;
    };
    // All off, each one alone, then all on: a modifier read from the wrong key would fail in one
    // of the single rows.
    for (const Row row : {Row{false, false, false}, Row{true, false, false}, Row{false, true, false},
                          Row{false, false, true}, Row{true, true, true}}) {
        KeyHarness harness;
        harness.Setup("");
        harness.sim.keyboard.SetShiftDown(row.shift);
        harness.sim.keyboard.SetCapsLock(row.caps);
        harness.sim.keyboard.SetNumLock(row.num);
        // Toggle bits of Shift and the down bits of the locks are not what counts.
        harness.sim.keyboard.SetKeyToggled(kVkShift, true);
        // Shift counts by its down bit, the locks by their toggle bit. Setting the opposite bits
        // in every row makes a mix-up fail, for instance in the first row, where all three must
        // still read as off.
        harness.sim.keyboard.SetKeyDown(kVkCapital, true);
        harness.sim.keyboard.SetKeyDown(kVkNumLock, true);
        const KeyModifiers m = harness.table->SampleModifiers();
        EXPECT_EQ(m.shiftDown, row.shift);
        EXPECT_EQ(m.capsLockOn, row.caps);
        EXPECT_EQ(m.numLockOn, row.num);
    }
}

TEST(Dispatch, MouseModeNeedsPermission) {
    KeyHarness harness;
    harness.Setup("");
    // Holding 57 while tapping 42 switches mouse mode on. Setup was given no option that permits
    // mouse emulation.
    harness.Run("+57 +42 -42 -57");
    // The switch is remembered even without permission, but InMouseMode stays false, so key 58
    // below types the Up arrow where it would otherwise move the pointer.
    EXPECT_TRUE(harness.mouse->mouseModeOn);
    EXPECT_FALSE(harness.mouse->InMouseMode());
    harness.Run("+58 -58");
    EXPECT_EQ(harness.Lines(), KeyHarness::Expected("+Up.e -Up.e", kLayoutUsEnglish));
}

// The key switch: one 0xE9 record per call, no edge detection, no modifier
// sampled, latches neither read nor changed.
TEST(KeySwitch, PressAndReleaseOfE9) {
    KeyHarness harness;
    harness.Setup("");
    harness.Latches().shiftKey.latchState = LatchState::Latched;
    harness.Latches().symbolKey.latchState = LatchState::Held;
    harness.sim.kernel.ClearCalls();
    harness.table->SetKeySwitch(true);
    harness.table->SetKeySwitch(true);
    harness.table->SetKeySwitch(false);
    harness.table->SetKeySwitch(false);
    EXPECT_EQ(harness.Lines(), KeyHarness::Expected("+oemE9 +oemE9 -oemE9 -oemE9", kLayoutUsEnglish));
    EXPECT_EQ(harness.sim.kernel.CountCalls("Keyboard.GetKeyState"), 0u);
    // Four calls, four lookups: the foreground window is asked for anew on each call, and the
    // desktop is opened and closed once per call as well.
    EXPECT_EQ(harness.sim.kernel.CountCalls("Keyboard.GetForegroundWindow"), 4u);
    EXPECT_EQ(harness.sim.kernel.CountCalls("Input.OpenInputDesktop"), 4u);
    EXPECT_EQ(harness.sim.kernel.CountCalls("Input.CloseDesktop"), 4u);
    EXPECT_EQ(harness.Latches().shiftKey.latchState, LatchState::Latched);
    EXPECT_EQ(harness.Latches().symbolKey.latchState, LatchState::Held);
}

}  // namespace
}  // namespace zel::test
