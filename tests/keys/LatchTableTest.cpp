// Both latches' full state tables: from each state, the latch key's own press
// and release and another key's press and release, with the records each
// transition adds. The other key is F9 (code 1).
#include "KeyCaseRunner.h"

namespace zel::test {
namespace {

struct LatchRow {
    // Becomes part of the test's name, so it may hold only letters and digits and has to be unique
    // within its suite; the Shift and Symbol suites can share names.
    const char* name;
    int code;  // 78 shift latch, 57 symbol latch
    // The number of a LatchState: 0 Idle, 1 Held, 2 Latched, 3 HeldAndUsed.
    int fromState;
    bool altHeld;  // the window key's Alt is down (symbol latch rows)
    const char* events;
    int toState;
    // Only what the event itself sends. A shift row that starts engaged lists no +Shift, since the
    // state is set without a press.
    const char* records;
};

std::ostream& operator<<(std::ostream& out, const LatchRow& row) { return out << row.name; }

class LatchTransitions : public ::testing::TestWithParam<LatchRow> {};

TEST_P(LatchTransitions, StateAndRecords) {
    const LatchRow& row = GetParam();
    KeyHarness harness;
    harness.Setup("");
    // The two latches are different classes, so one side is cast to the shared base to give the
    // conditional a common type. The cast is to a reference, so that the state is set on the
    // table's own latch and not on a copy.
    CToggleKey& latch =
        row.code == 78 ? static_cast<CToggleKey&>(harness.Latches().shiftKey) : harness.Latches().symbolKey;
    // Writing the state directly tests one transition at a time, without the records of the events
    // that normally lead to it.
    latch.latchState = static_cast<LatchState>(row.fromState);
    harness.Latches().windowKey.altHeld = row.altHeld;
    harness.Run(row.events);
    EXPECT_EQ(latch.latchState, static_cast<LatchState>(row.toState));
    EXPECT_EQ(harness.Lines(), KeyHarness::Expected(row.records, kLayoutUsEnglish));
    // The window key's Alt lasts as long as the symbol latch is engaged. A release from state 1
    // ends in state 2 and keeps it; a release from 2 or 3 ends in state 0, sends -Alt and clears
    // the flag.
    if (row.code == 57 && row.altHeld) {
        EXPECT_EQ(harness.Latches().windowKey.altHeld, row.toState != 0);
    }
}

// A press and release with nothing between goes 0, 1, 2 and keeps Shift down for one more key,
// whose release sends -F9 before -Shift. If another key's event comes while the latch is held, the
// state is 3 and the latch's own release lets Shift up at once. Repeated presses of the latch key
// change nothing and send no second +Shift.
INSTANTIATE_TEST_SUITE_P(Shift, LatchTransitions,
                         ::testing::Values(LatchRow{"OwnPressFrom0", 78, 0, false, "+78", 1, "+Shift"},
                                           LatchRow{"OwnPressFrom1", 78, 1, false, "+78", 1, ""},
                                           LatchRow{"OwnPressFrom2", 78, 2, false, "+78", 2, ""},
                                           LatchRow{"OwnPressFrom3", 78, 3, false, "+78", 3, ""},
                                           LatchRow{"OwnReleaseFrom0", 78, 0, false, "-78", 0, ""},
                                           LatchRow{"OwnReleaseFrom1", 78, 1, false, "-78", 2, ""},
                                           LatchRow{"OwnReleaseFrom2", 78, 2, false, "-78", 0, "-Shift"},
                                           LatchRow{"OwnReleaseFrom3", 78, 3, false, "-78", 0, "-Shift"},
                                           LatchRow{"OtherPressFrom0", 78, 0, false, "+1", 0, "+F9"},
                                           LatchRow{"OtherPressFrom1", 78, 1, false, "+1", 3, "+F9"},
                                           LatchRow{"OtherPressFrom2", 78, 2, false, "+1", 2, "+F9"},
                                           LatchRow{"OtherPressFrom3", 78, 3, false, "+1", 3, "+F9"},
                                           LatchRow{"OtherReleaseFrom0", 78, 0, false, "-1", 0, "-F9"},
                                           LatchRow{"OtherReleaseFrom1", 78, 1, false, "-1", 3, "-F9"},
                                           LatchRow{"OtherReleaseFrom2", 78, 2, false, "-1", 0, "-F9 -Shift"},
                                           LatchRow{"OtherReleaseFrom3", 78, 3, false, "-1", 3, "-F9"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The state changes are the same as for the shift latch, but the symbol latch sends no record of
// its own; the only one it adds is -Alt, when it returns to state 0 with the window key's Alt
// down. F9 has no symbol meaning, so it is sent alike in each state.
INSTANTIATE_TEST_SUITE_P(Symbol, LatchTransitions,
                         ::testing::Values(LatchRow{"OwnPressFrom0", 57, 0, false, "+57", 1, ""},
                                           LatchRow{"OwnPressFrom1", 57, 1, false, "+57", 1, ""},
                                           LatchRow{"OwnPressFrom2", 57, 2, false, "+57", 2, ""},
                                           LatchRow{"OwnPressFrom3", 57, 3, false, "+57", 3, ""},
                                           LatchRow{"OwnReleaseFrom0", 57, 0, false, "-57", 0, ""},
                                           LatchRow{"OwnReleaseFrom1", 57, 1, false, "-57", 2, ""},
                                           LatchRow{"OwnReleaseFrom2", 57, 2, false, "-57", 0, ""},
                                           LatchRow{"OwnReleaseFrom3", 57, 3, false, "-57", 0, ""},
                                           LatchRow{"OwnReleaseFrom1AltStaysDown", 57, 1, true, "-57", 2, ""},
                                           LatchRow{"OwnReleaseFrom2ReleasesAlt", 57, 2, true, "-57", 0, "-Alt"},
                                           LatchRow{"OwnReleaseFrom3ReleasesAlt", 57, 3, true, "-57", 0, "-Alt"},
                                           LatchRow{"OtherPressFrom0", 57, 0, false, "+1", 0, "+F9"},
                                           LatchRow{"OtherPressFrom1", 57, 1, false, "+1", 3, "+F9"},
                                           LatchRow{"OtherPressFrom2", 57, 2, false, "+1", 2, "+F9"},
                                           LatchRow{"OtherPressFrom3", 57, 3, false, "+1", 3, "+F9"},
                                           LatchRow{"OtherReleaseFrom0", 57, 0, false, "-1", 0, "-F9"},
                                           LatchRow{"OtherReleaseFrom1", 57, 1, false, "-1", 3, "-F9"},
                                           LatchRow{"OtherReleaseFrom2", 57, 2, false, "-1", 0, "-F9"},
                                           LatchRow{"OtherReleaseFrom3", 57, 3, false, "-1", 3, "-F9"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each latch key's event runs only the other latch's upkeep.
TEST(LatchUpkeep, ShiftKeyUpkeepsOnlySymbolLatch) {
    KeyHarness harness;
    harness.Setup("");
    harness.Latches().shiftKey.latchState = LatchState::Latched;
    harness.Latches().symbolKey.latchState = LatchState::Latched;
    // Symbol mode: the shift key is Caps Lock; its release ends the symbol
    // latch but not its own (which another key's release would end).
    harness.Run("+78 -78");
    // Had the release of 78 counted as another key's release for the shift latch itself, this
    // would be Idle and a -Shift would follow the Caps records.
    EXPECT_EQ(harness.Latches().shiftKey.latchState, LatchState::Latched);
    EXPECT_EQ(harness.Latches().symbolKey.latchState, LatchState::Idle);
    EXPECT_EQ(harness.Lines(), KeyHarness::Expected("+Caps -Caps", kLayoutUsEnglish));
}

TEST(LatchUpkeep, SymbolKeyUpkeepsOnlyShiftLatch) {
    KeyHarness harness;
    harness.Setup("");
    // Shift counts as held here, so pressing the symbol key is a use of it: state 1 goes to 3, and
    // letting Shift go afterwards would release it instead of latching it.
    harness.Latches().shiftKey.latchState = LatchState::Held;
    harness.Run("+57");
    // Held and not HeldAndUsed, because the symbol key's press is not a use of its own latch.
    EXPECT_EQ(harness.Latches().symbolKey.latchState, LatchState::Held);
    EXPECT_EQ(harness.Latches().shiftKey.latchState, LatchState::HeldAndUsed);
}

TEST(LatchUpkeep, IsEngagedInStates1To3) {
    // The latch needs no table here, since IsEngaged is asked of the object alone.
    CShiftKey shiftKey;
    for (int state = 0; state <= 3; ++state) {
        shiftKey.latchState = static_cast<LatchState>(state);
        EXPECT_EQ(shiftKey.IsEngaged(), state != 0) << state;
    }
}

TEST(LatchUpkeep, TakeAltHeldClears) {
    CWindowKey windowKey;
    windowKey.altHeld = true;
    EXPECT_TRUE(windowKey.TakeAltHeld());
    EXPECT_FALSE(windowKey.altHeld);
    // The first call handed over the flag and cleared it, so a second caller is told false and one
    // held Alt is not released twice.
    EXPECT_FALSE(windowKey.TakeAltHeld());
}

// Each table has latches of its own: a new one starts idle whatever another
// table holds, and neither sees the other's keys.
TEST(LatchUpkeep, TablesKeepTheirLatchesApart) {
    KeyHarness first;
    first.Setup("");
    first.Latches().shiftKey.latchState = LatchState::Latched;
    first.Latches().symbolKey.latchState = LatchState::HeldAndUsed;
    first.Latches().windowKey.altHeld = true;
    // A second harness has a simulated platform of its own as well, so its record list starts
    // empty.
    KeyHarness harness;
    harness.Setup("");
    EXPECT_EQ(harness.Latches().shiftKey.latchState, LatchState::Idle);
    EXPECT_EQ(harness.Latches().symbolKey.latchState, LatchState::Idle);
    EXPECT_FALSE(harness.Latches().windowKey.altHeld);
    // The latch goes 0, 1, 2 on code 78, stays at 2 on the press of 63 and returns to 0 on its
    // release, which puts -Shift last. A symbol latch taken over from the first table would have
    // sent Oem7 in place of A.
    harness.Run("+78 -78 +63 -63");
    EXPECT_EQ(harness.Lines(), KeyHarness::Expected("+Shift +A -A -Shift", kLayoutUsEnglish));
    // The second harness ended a latch of its own in this same state, so the value shows that its
    // release of 63 did not reach this table.
    EXPECT_EQ(first.Latches().shiftKey.latchState, LatchState::Latched);
    EXPECT_EQ(first.Latches().symbolKey.latchState, LatchState::HeldAndUsed);
    EXPECT_TRUE(first.Latches().windowKey.altHeld);
}

}  // namespace
}  // namespace zel::test
