// The key table: what every code sends with Num Lock on, with Num Lock off
// and in symbol mode, and the table's ownership of its key objects.
#include "KeyCaseRunner.h"
#include "keys/AsciiKey.h"

namespace zel::test {
namespace {

// The codes with a slot end at 89, the last row of kCodeRows, so 90 is the first one past them.
// 127 is the largest code that fits below the release bit 0x80.
TEST(KeyTable, OutsideTheTableThereIsNoSlot) {
    KeyHarness harness;
    // Setup fills the optional that holds the table, so it has to run before the table is reached,
    // even with no setup words.
    harness.Setup("");
    EXPECT_EQ(harness.table->Slot(-1), nullptr);
    EXPECT_EQ(harness.table->Slot(90), nullptr);
    EXPECT_EQ(harness.table->Slot(127), nullptr);
}

TEST(KeyTable, OwnsAllButItsThreeLatches) {
    KeyHarness harness;
    harness.Setup("");
    // 89 codes less the three objects in CLatches (shiftKey, symbolKey, windowKey) leaves 86.
    EXPECT_EQ(harness.table->OwnedCount(), 86);
    // Two tables have distinct objects, their latches too.
    CKeyTable second(harness.sim.platform, *harness.mouse);
    EXPECT_NE(second.Slot(78), harness.table->Slot(78));
    EXPECT_NE(second.Slot(63), harness.table->Slot(63));
    // Addresses are compared, because the slot has to be the latch member itself; a copy would
    // leave Latches() showing a state that Dispatch does not change.
    EXPECT_EQ(second.Slot(78), &second.Latches().shiftKey);
}

// A latch engaged in one table changes nothing in the other.
TEST(KeyTable, ALatchActsOnlyInItsOwnTable) {
    KeyHarness harness;
    harness.Setup("");
    // Code 78 goes Idle, Held, Latched and leaves Shift down; code 57 then goes to Held and stays
    // pressed, so both latches are engaged here.
    harness.Run("+78 -78 +57");
    CKeyTable second(harness.sim.platform, *harness.mouse);
    // Both tables deliver to the harness's one simulated platform, so this key's records join the
    // same list.
    second.Dispatch(63);
    // Bit 0x80 marks a release. With shared latches, this release would end the shift latch and
    // add -Shift.
    second.Dispatch(63 | 0x80);
    EXPECT_EQ(harness.Latches().shiftKey.latchState, LatchState::Latched);
    EXPECT_EQ(harness.Latches().symbolKey.latchState, LatchState::Held);
    EXPECT_EQ(second.Latches().shiftKey.latchState, LatchState::Idle);
    // A instead of Oem7 shows that the second table is not in symbol mode.
    EXPECT_EQ(harness.Lines(), KeyHarness::Expected("+Shift +A -A", kLayoutUsEnglish));
}

// Press and release of each code: with Num Lock on, with it off, and in
// symbol mode (symbol key tapped first, Num Lock on). "=" repeats the first
// column.
struct CodeRow {
    int code;
    // Also the text that "=" stands for in the other two columns, so it has to be spelled out
    // here.
    const char* numLockOn;
    // An empty string expects no records at all, unlike "=": code 33 sends nothing with Num Lock
    // off.
    const char* numLockOff;
    // The symbol key's own tap sends nothing, so this holds only the records of the code under
    // test.
    const char* symbolMode;
};

// Code 78 has no -Shift in its first column because a tap leaves the shift latch engaged. Code 57
// stays empty in symbol mode too: its second tap takes the latch from Latched back to Idle without
// a record.
constexpr CodeRow kCodeRows[] = {
    {1, "+F9 -F9", "=", "="},
    {2, "+F10 -F10", "=", "="},
    {3, "+F11 -F11", "=", "="},
    {4, "+F12 -F12", "=", "="},
    {5, "+F13 -F13", "=", "="},
    {6, "+F14 -F14", "=", "="},
    {7, "+F15 -F15", "=", "="},
    {8, "+F16 -F16", "=", "="},
    {9, "+Esc -Esc", "=", "="},
    {10, "+F24 -F24", "=", "+oem95 -oem95"},
    {11, "+oem92 -oem92", "=", "="},
    {12, "+oem93 -oem93", "=", "="},
    {13, "+oem94 -oem94", "=", "="},
    {14, "+F17 -F17", "=", "="},
    {15, "+F18 -F18", "=", "="},
    {16, "+F19 -F19", "=", "="},
    {17, "+F20 -F20", "=", "="},
    {18, "+F21 -F21", "=", "="},
    {19, "+F22 -F22", "=", "="},
    {20, "+oemEA -oemEA", "=", "="},
    {21, "+oemEB -oemEB", "=", "="},
    {22, "+oemEC -oemEC", "=", "="},
    {23, "+oemED -oemED", "=", "="},
    {24, "+oemEE -oemEE", "=", "="},
    {25, "+oemEF -oemEF", "=", "="},
    {26, "+oemF0 -oemF0", "=", "="},
    {27, "+oemF1 -oemF1", "=", "="},
    {28, "+oemF2 -oemF2", "=", "="},
    {29, "+oemF3 -oemF3", "=", "="},
    {30, "+oemF4 -oemF4", "=", "="},
    {31, "+oemF5 -oemF5", "=", "="},
    {32, "+Num7 -Num7", "+Home.e -Home.e", "="},
    {33, "+Num8 -Num8", "", "="},
    {34, "+Num9 -Num9", "+PgUp.e -PgUp.e", "="},
    {35, "+F2 -F2", "=", "="},
    {36, "+F3 -F3", "=", "="},
    {37, "+F4 -F4", "=", "="},
    {38, "+F5 -F5", "=", "="},
    {39, "+F6 -F6", "=", "="},
    {40, "+F7 -F7", "=", "="},
    {41, "+F8 -F8", "=", "="},
    {42, "+Return -Return", "=", ""},
    {43, "+Num4 -Num4", "", "="},
    {44, "+Num5 -Num5", "", "="},
    {45, "+Num6 -Num6", "+Tab -Tab", "="},
    {46, "+NumLock -NumLock", "=", "="},
    {47, "+Q -Q", "=", "+Shift +1 -1 -Shift"},
    {48, "+W -W", "=", "+Shift +2 -2 -Shift"},
    {49, "+E -E", "=", "+Shift +3 -3 -Shift"},
    {50, "+R -R", "=", "+Shift +4 -4 -Shift"},
    {51, "+T -T", "=", "+Shift +5 -5 -Shift"},
    {52, "+Y -Y", "=", "+Shift +6 -6 -Shift"},
    {53, "+U -U", "=", "+Shift +7 -7 -Shift"},
    {54, "+I -I", "=", "+Shift +8 -8 -Shift"},
    {55, "+O -O", "=", "+Shift +9 -9 -Shift"},
    {56, "+P -P", "=", "+Shift +0 -0 -Shift"},
    {57, "", "=", ""},
    {58, "+Up.e -Up.e", "=", "+PgUp.e -PgUp.e"},
    {59, "+Num1 -Num1", "+End.e -End.e", "="},
    {60, "+Num2 -Num2", "+Ctrl -Ctrl", "="},
    {61, "+Num3 -Num3", "+PgDn.e -PgDn.e", "="},
    {62, "+Alt -Alt", "=", "="},
    {63, "+A -A", "=", "+Oem7 -Oem7"},
    {64, "+S -S", "=", "+Oem3 -Oem3"},
    {65, "+D -D", "=", "+Shift +Oem4 -Oem4 -Shift"},
    {66, "+F -F", "=", "+Shift +Oem6 -Oem6 -Shift"},
    {67, "+G -G", "=", "+Oem4 -Oem4"},
    {68, "+H -H", "=", "+Oem6 -Oem6"},
    {69, "+J -J", "=", "+Shift +Oem1 -Oem1 -Shift"},
    {70, "+K -K", "=", "+Oem1 -Oem1"},
    {71, "+L -L", "=", "+Shift +Oem7 -Oem7 -Shift"},
    {72, "+OemPlus -OemPlus", "=", "+Shift +OemPlus -OemPlus -Shift"},
    {73, "+Left.e -Left.e", "=", "+Home.e -Home.e"},
    {74, "+Right.e -Right.e", "=", "+End.e -End.e"},
    {75, "+Num0 -Num0", "+Ins.e -Ins.e", "="},
    {76, "+Period -Period", "+Del.e -Del.e", "="},
    {77, "+Back -Back", "=", "="},
    {78, "+Shift", "=", "+Caps -Caps"},
    {79, "+Z -Z", "=", "+Oem5 -Oem5"},
    {80, "+X -X", "=", "+Shift +Period -Period -Shift"},
    {81, "+C -C", "=", "+Shift +Comma -Comma -Shift"},
    {82, "+V -V", "=", "+Comma -Comma"},
    {83, "+B -B", "=", "+Period -Period"},
    {84, "+N -N", "=", "+Shift +Oem2 -Oem2 -Shift"},
    {85, "+M -M", "=", "+Oem2 -Oem2"},
    {86, "+Minus -Minus", "=", "+Shift +Minus -Minus -Shift"},
    {87, "+Space -Space", "=", "="},
    {88, "+Down.e -Down.e", "=", "+PgDn.e -PgDn.e"},
    {89, "+oem96 -oem96", "=", "="},
};

// GoogleTest prints a failing parameter through this operator; without it the message would show
// the struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const CodeRow& row) { return out << "code " << row.code; }

class EveryCode : public ::testing::TestWithParam<CodeRow> {};

// A new harness for each call keeps a latch or a held key of one case out of the next.
void Check(const char* setup, const std::string& events, const char* records, const char* first) {
    KeyHarness harness;
    harness.Setup(setup);
    harness.Run(events);
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    const char* expected = std::string(records) == "=" ? first : records;
    EXPECT_EQ(harness.Lines(), KeyHarness::Expected(expected, kLayoutUsEnglish)) << setup << ": " << events;
}

TEST_P(EveryCode, PressAndRelease) {
    const CodeRow& row = GetParam();
    const std::string code = std::to_string(row.code);
    const std::string tap = "+" + code + " -" + code;
    Check("numlock", tap, row.numLockOn, row.numLockOn);
    // With no "numlock" word Num Lock is off, and "=" still falls back to the Num Lock on column.
    Check("", tap, row.numLockOff, row.numLockOn);
    // The tap leaves the symbol latch at Latched, which lasts until the tested key's release. For
    // code 47 the events are "+57 -57 +47 -47".
    Check("numlock", "+57 -57 " + tap, row.symbolMode, row.numLockOn);
}

// The suffix gives names such as Code47 and has to be unique; the codes are, as EveryCodeHasARow
// checks. Both EveryCode tests run over these rows.
INSTANTIATE_TEST_SUITE_P(KeyTable, EveryCode, ::testing::ValuesIn(kCodeRows),
                         [](const auto& info) { return "Code" + std::to_string(info.param.code); });

// The codes that type no character send the same on every layout, with Caps
// Lock on and off (the character codes have their own table per layout).
TEST_P(EveryCode, AlikeOnEveryLayoutWithCapsLockOnAndOff) {
    const CodeRow& row = GetParam();
    const std::string code = std::to_string(row.code);
    for (const char* layout : {"us", "intl", "de", "fr", "ru"}) {
        for (const char* caps : {"", " caps"}) {
            KeyHarness harness;
            harness.Setup(std::string("numlock ") + layout + caps);
            // Leaves the whole test, not just this combination, so a character code passes without
            // an expectation.
            if (dynamic_cast<const CAsciiKey*>(harness.table->Slot(row.code))) return;
            harness.Run("+" + code + " -" + code);
            // The virtual keys stay the same, but scan codes are looked up in the layout that is
            // active.
            EXPECT_EQ(harness.Lines(), KeyHarness::Expected(row.numLockOn, harness.Layout())) << layout << caps;
        }
    }
}

TEST(KeyTable, EveryCodeHasARow) {
    // An assertion that stops the test, so that the loop below cannot read past a shorter array.
    ASSERT_EQ(std::size(kCodeRows), 89u);
    // Index 0 holds code 1 and index 88 holds code 89, which rules out gaps, duplicates and rows
    // out of order.
    for (int i = 0; i < 89; ++i) EXPECT_EQ(kCodeRows[i].code, i + 1);
}

// Shifted and in symbol mode, codes 72 and 86 type the same character: once
// through the Shift that is down, once with a Shift of their own.
TEST(KeyTable, PlusAndUnderscoreAlikeShiftedAndInSymbolMode) {
    for (const auto& [code, key] : {std::pair{72, "OemPlus"}, std::pair{86, "Minus"}}) {
        const std::string tap = "+" + std::to_string(code) + " -" + std::to_string(code);
        const std::string k = key;
        // Shift is down from the setup, so no Shift record is expected. The strings behind c_str()
        // last until the call has returned.
        Check("shift", tap, ("+" + k + " -" + k).c_str(), "");
        Check("", "+57 -57 " + tap, ("+Shift +" + k + " -" + k + " -Shift").c_str(), "");
    }
}

}  // namespace
}  // namespace zel::test
