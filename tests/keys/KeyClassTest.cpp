// The rules of each key class, as key events in a context and the records
// they produce. Codes used: 1 F9, 9 Escape, 10 window, 11 and 31 OEM keys,
// 32 numpad 7 / Home, 42 Enter, 47 q Q !, 48 w W @, 57 symbol, 58 Up / Page Up,
// 63 a A ', 72 = +, 73 Left / Home, 74 Right / End, 78 shift, 79 z Z \,
// 86 - _, 87 Space, 88 Down / Page Down, 89 6D mouse.
#include "KeyCaseRunner.h"

namespace zel::test {
namespace {

// RunKeyCase builds a new KeyHarness for each case, so the fixture holds no state and a latch left
// on by one case can't reach the next. A new case needs a name that is unique within the suite and
// made of letters and digits, because gtest builds the test name from it.
class VirtAndOemKeys : public ::testing::TestWithParam<KeyCase> {};
TEST_P(VirtAndOemKeys, Records) { RunKeyCase(GetParam()); }
// The last two numbers are the shift and symbol latch states expected at the end. Ignoring symbol
// mode still uses it up: after +57 -57, key 11 sends its own code and leaves 0, 0. Key 89 leaves
// the latches alone, so +78 -78 +89 -89 ends with shift at 2 and no -Shift record. In the held
// case key 10 still gets its Alt after 89, which it doesn't get after F9.
INSTANTIATE_TEST_SUITE_P(
    Keys, VirtAndOemKeys,
    ::testing::Values(KeyCase{"F9", "", "+1 -1", "+F9 -F9"}, KeyCase{"Escape", "", "+9 -9", "+Esc -Esc"},
                      KeyCase{"VirtIgnoresShiftAndSymbol", "shift", "+57 -57 +1 -1", "+F9 -F9", 0, 0},
                      KeyCase{"VirtRepeatPresses", "", "+1 +1 +1 -1", "+F9 +F9 +F9 -F9"},
                      KeyCase{"OemWithoutScanCode", "", "+11 -11", "+oem92 -oem92"},
                      KeyCase{"OemF5", "", "+31 -31", "+oemF5 -oemF5"},
                      KeyCase{"OemIgnoresSymbolMode", "", "+57 -57 +11 -11", "+oem92 -oem92", 0, 0},
                      KeyCase{"SixDMouse", "", "+89 -89", "+oem96 -oem96"},
                      KeyCase{"SixDMouseLeavesShiftLatch", "", "+78 -78 +89 -89", "+Shift +oem96 -oem96", 2, 0},
                      KeyCase{"SixDMouseLeavesSymbolLatch", "", "+57 -57 +89 -89", "+oem96 -oem96", 0, 2},
                      KeyCase{"SixDMouseLeavesHeldLatchUnused", "", "+57 +89 -89 +10 -10 -57",
                              "+oem96 -oem96 +Alt +oem95 -oem95 -Alt"}),
    CaseName);

class NumKeys : public ::testing::TestWithParam<KeyCase> {};
TEST_P(NumKeys, Records) { RunKeyCase(GetParam()); }
// Num7 and Home share scan code 0x47, so the virtual key and the extended flag, written .e, tell
// the two readings of key 32 apart. An empty record string demands that nothing was sent. Key 33
// is silent with Num Lock off but still counts for the latch: +78 -78 sends +Shift, and +33 -33
// ends it with -Shift.
INSTANTIATE_TEST_SUITE_P(
    Keys, NumKeys,
    ::testing::Values(KeyCase{"NumLockOnNumpad", "numlock", "+32 -32", "+Num7 -Num7"},
                      KeyCase{"NumLockOffOtherKeyExtended", "", "+32 -32", "+Home.e -Home.e"},
                      KeyCase{"NumLockOffTabNotExtended", "", "+45 -45", "+Tab -Tab"},
                      KeyCase{"NumLockOffControl", "", "+60 -60", "+Ctrl -Ctrl"},
                      KeyCase{"NumLockOffNothing33", "", "+33 -33", ""},
                      KeyCase{"NumLockOffNothing43", "", "+43 -43", ""},
                      KeyCase{"NumLockOffNothing44", "", "+44 -44", ""},
                      KeyCase{"SilentKeyStillKeepsLatches", "", "+78 -78 +33 -33", "+Shift -Shift", 0, 0},
                      KeyCase{"PeriodNotDecimal", "numlock", "+76 -76", "+Period -Period"},
                      KeyCase{"DeleteExtended", "", "+76 -76", "+Del.e -Del.e"},
                      KeyCase{"NumpadIgnoresSymbol", "numlock", "+57 -57 +75 -75", "+Num0 -Num0", 0, 0}),
    CaseName);

// The character a key stands for is looked up first, then the layout decides which key and
// modifiers type it. Key 47 in symbol mode stands for !, which US English types with Shift and 1:
// +Shift +1 on the press, -1 -Shift on the release. AltGr is sent as Ctrl and Alt and let go in
// reverse order.
class AsciiKeys : public ::testing::TestWithParam<KeyCase> {};
// A release has to undo what its press sent, even if the context changed in between, or a key
// would stay down. With caps on, +72 sends +Shift +OemPlus, and after caps=0 the release still
// sends -OemPlus -Shift. A held chr61 is likewise released as chr61 after layout=us.
TEST_P(AsciiKeys, Records) { RunKeyCase(GetParam()); }
// A repeated press sends its modifiers again, but the release lets them go once: +57 +47 +47 -47
// gives +Shift +1 +Shift +1 -1 -Shift. With a shift latch on, the latch's Shift and the one for !
// nest, and both are let go. A release with no press before it takes its key from the current
// context and its modifiers from the last press, so the second -47 gives -Q -Shift.
INSTANTIATE_TEST_SUITE_P(
    Keys, AsciiKeys,
    ::testing::Values(
        KeyCase{"Letter", "", "+63 -63", "+A -A"}, KeyCase{"ShiftDownNoOwnShift", "shift", "+63 -63", "+A -A"},
        KeyCase{"CapsLockNoOwnShift", "caps", "+63 -63", "+A -A"},
        KeyCase{"ShiftTapThenLetter", "", "+78 -78 +63 -63", "+Shift +A -A -Shift", 0, 0},
        KeyCase{"ShiftHeldLetter", "", "+78 +63 -63 -78", "+Shift +A -A -Shift", 0, 0},
        KeyCase{"ShiftHeldTwoLetters", "", "+78 +63 -63 +47 -47 -78", "+Shift +A -A +Q -Q -Shift", 0, 0},
        KeyCase{"SymbolTappedNeedsShift", "", "+57 -57 +47 -47", "+Shift +1 -1 -Shift", 0, 0},
        KeyCase{"SymbolHeldNeedsShift", "", "+57 +47 -47 -57", "+Shift +1 -1 -Shift", 0, 0},
        KeyCase{"SymbolWithoutShift", "", "+57 -57 +63 -63", "+Oem7 -Oem7", 0, 0},
        KeyCase{"SymbolShiftEvenWhenShiftDown", "shift", "+57 -57 +47 -47", "+Shift +1 -1 -Shift"},
        KeyCase{"SymbolWhileShiftLatched", "", "+78 -78 +57 +47 -47 -57", "+Shift +Shift +1 -1 -Shift -Shift", 0, 0},
        KeyCase{"EqualsUnshifted", "", "+72 -72", "+OemPlus -OemPlus"},
        KeyCase{"PlusShiftedNoOwnShift", "shift", "+72 -72", "+OemPlus -OemPlus"},
        KeyCase{"PlusInSymbolModeNeedsShift", "", "+57 -57 +72 -72", "+Shift +OemPlus -OemPlus -Shift"},
        KeyCase{"UnderscoreInSymbolMode", "", "+57 -57 +86 -86", "+Shift +Minus -Minus -Shift"},
        KeyCase{"RepeatPressesRepeatModifiers", "", "+57 +47 +47 -47 -57", "+Shift +1 +Shift +1 -1 -Shift"},
        KeyCase{"GermanZ", "de", "+79 -79", "+Z -Z"}, KeyCase{"GermanY", "de", "+52 -52", "+Y -Y"},
        KeyCase{"GermanAtWithAltGr", "de", "+57 -57 +48 -48", "+Ctrl +Alt +Q -Q -Alt -Ctrl"},
        KeyCase{"GermanBraceWithAltGr", "de", "+57 -57 +65 -65", "+Ctrl +Alt +7 -7 -Alt -Ctrl"},
        KeyCase{"GermanBackslashWithAltGr", "de", "+57 -57 +79 -79", "+Ctrl +Alt +Oem4 -Oem4 -Alt -Ctrl"},
        // Shift down would make AltGr+Q another character: let up around it.
        KeyCase{"GermanAltGrShiftedContext", "de shift", "+57 -57 +48 -48",
                "-Shift +Ctrl +Alt +Q -Q -Alt -Ctrl +Shift"},
        KeyCase{"GermanEqualsNeedsShift", "de", "+72 -72", "+Shift +0 -0 -Shift"},
        KeyCase{"GermanPlusShiftedByCaps", "de caps", "+72 -72", "+OemPlus -OemPlus"},
        KeyCase{"GermanHash", "de", "+57 -57 +49 -49", "+Oem2 -Oem2"},
        KeyCase{"GermanSemicolon", "de", "+57 -57 +70 -70", "+Shift +Comma -Comma -Shift"},
        KeyCase{"GermanQuote", "de", "+57 -57 +71 -71", "+Shift +2 -2 -Shift"},
        // A dead key on German: tapped, then Space gives the bare character.
        KeyCase{"GermanCaret", "de", "+57 -57 +52 -52", "+Oem5 -Oem5 +Space -Space"},
        // The press taps the dead key and holds Space; the release lets go of
        // Space alone, whatever changed meanwhile.
        KeyCase{"DeadKeyReleaseLetsGoOfSpace", "intl", "+57 -57 +63 layout=us -63", "+Oem7 -Oem7 +Space -Space"},
        KeyCase{"DeadKeyEndsShiftLatch", "intl", "+78 -78 +57 -57 +63 -63", "+Shift -Shift +Oem7 -Oem7 +Space -Space",
                0, 0},
        KeyCase{"DeadKeyRepeatPress", "de", "+57 +52 +52 -52 -57", "+Oem5 -Oem5 +Space +Oem5 -Oem5 +Space -Space"},
        KeyCase{"DeadKeyWithAltGr", "fr", "+57 -57 +64 -64", "+Ctrl +Alt +7 -7 -Alt -Ctrl +Space -Space"},
        // A letter the layout lacks goes as a character; latches work as usual.
        KeyCase{"CharacterUnderShiftLatch", "ru", "+78 -78 +63 -63", "+Shift +chr41 -chr41 -Shift", 0, 0},
        KeyCase{"CharacterReleaseAfterLayoutChange", "ru", "+63 layout=us -63", "+chr61 -chr61"},
        KeyCase{"CharacterHeldWhileSymbolHeld", "ru", "+57 +48 -48 -57", "+chr40 -chr40", -1, 0},
        // Caps Lock alone: Shift for the symbols it does not shift.
        KeyCase{"CapsPlusGetsShift", "caps", "+72 -72", "+Shift +OemPlus -OemPlus -Shift"},
        KeyCase{"CapsLetterNoShift", "caps", "+63 -63", "+A -A"},
        KeyCase{"CapsWithShiftLatchUnchanged", "caps", "+78 -78 +72 -72", "+Shift +OemPlus -OemPlus -Shift", 0, 0},
        KeyCase{"CapsReleaseKeepsPressShift", "caps", "+72 caps=0 -72", "+Shift +OemPlus -OemPlus -Shift"},
        KeyCase{"LoneReleaseUsesOwnContext", "", "-63", "-A"},
        KeyCase{"LoneReleaseKeepsLastPressModifiers", "", "+57 -57 +47 -47 -47", "+Shift +1 -1 -Shift -Q -Shift"}),
    CaseName);

// A Shift that is down (the user's or the shift latch's) is let up around a
// character the layout types without Shift and would type otherwise with it:
// the press taps the key between Shift up and Shift down again, the release
// adds nothing of its own. Where Shift changes nothing wrong, it stays.
class ShiftAroundCharacters : public ::testing::TestWithParam<KeyCase> {};
// On the German layout key 72 means + while Shift is down, and + is typed there without Shift.
// With 78 held, +72 therefore sends the whole -Shift +OemPlus -OemPlus +Shift and -72 sends
// nothing. The closing +Shift lets key 47 arrive as a capital Q without a Shift of its own.
TEST_P(ShiftAroundCharacters, Records) { RunKeyCase(GetParam()); }
// In RepeatPressAfterShiftCame the first press means = and leaves +Shift +0 held. With Shift down
// the second press means +, so -0 -Shift has to come before the new tap, or the 0 would stay down.
// The final release then has nothing left to undo.
INSTANTIATE_TEST_SUITE_P(
    Keys, ShiftAroundCharacters,
    ::testing::Values(
        KeyCase{"ShiftHeldFrenchUnderscore", "fr shift", "+86 -86", "-Shift +8 -8 +Shift"},
        // Shift is down again for the next key of the held latch.
        KeyCase{"LatchHeldPlusThenLetter", "de", "+78 +72 -72 +47 -47 -78",
                "+Shift -Shift +OemPlus -OemPlus +Shift +Q -Q -Shift", 0, 0},
        KeyCase{"ReleaseAfterShiftLetGo", "de shift", "+72 shift=0 -72", "-Shift +OemPlus -OemPlus +Shift"},
        KeyCase{"ReleaseAfterLayoutChange", "de shift", "+72 layout=us -72", "-Shift +OemPlus -OemPlus +Shift"},
        KeyCase{"RepeatPressTypesAgain", "de shift", "+72 +72 -72",
                "-Shift +OemPlus -OemPlus +Shift -Shift +OemPlus -OemPlus +Shift"},
        // Held in an unshifted context, pressed again with Shift: the earlier
        // press is let go of first.
        KeyCase{"RepeatPressAfterShiftCame", "de", "+72 shift=1 +72 -72",
                "+Shift +0 -0 -Shift -Shift +OemPlus -OemPlus +Shift"},
        KeyCase{"ShiftAndCapsGermanPlus", "de shift caps", "+72 -72", "-Shift +OemPlus -OemPlus +Shift"},
        // French Caps Lock shifts the digit row; Shift shifts it back to '_'.
        KeyCase{"ShiftAndCapsFrenchUnderscoreKeepsShift", "fr shift caps", "+86 -86", "+8 -8"},
        KeyCase{"SymbolWithShiftHeld", "shift", "+57 -57 +63 -63", "-Shift +Oem7 -Oem7 +Shift", 0, 0},
        KeyCase{"DeadKeyWithShiftHeld", "de shift", "+57 -57 +52 -52", "-Shift +Oem5 -Oem5 +Shift +Space -Space"},
        // Letters need the Shift that is down.
        KeyCase{"LetterKeepsShift", "de shift", "+79 -79", "+Z -Z"}),
    CaseName);

class CursorKeys : public ::testing::TestWithParam<KeyCase> {};
// Speeds are multiplied into the direction as they are: Left with speed -2 moves 2 to the right,
// and speed 0 still sends a record, move:0,0. In mouse mode a symbol tap doesn't change the
// movement, yet it is used up.
TEST_P(CursorKeys, Records) { RunKeyCase(GetParam()); }
// In mouse mode each press sends one move; the release sends no record but sets that key's count
// back. Six presses of 88 move 1 five times and then 2, and after -88 the next press moves 1
// again. Key 73 starts its own count between presses of 74, while 74, not yet released, goes on at
// 2 with its seventh press. With MouseSpeed0=3, MouseStep1=1 and MouseSpeed1=7, count 1 moves 3
// and counts 2 and 3 move 7.
INSTANTIATE_TEST_SUITE_P(
    Keys, CursorKeys,
    ::testing::Values(
        KeyCase{"Up", "", "+58 -58", "+Up.e -Up.e"}, KeyCase{"Down", "", "+88 -88", "+Down.e -Down.e"},
        KeyCase{"Left", "", "+73 -73", "+Left.e -Left.e"}, KeyCase{"Right", "", "+74 -74", "+Right.e -Right.e"},
        KeyCase{"SymbolPageUp", "", "+57 -57 +58 -58", "+PgUp.e -PgUp.e", 0, 0},
        KeyCase{"SymbolPageDown", "", "+57 -57 +88 -88", "+PgDn.e -PgDn.e"},
        KeyCase{"SymbolHome", "", "+57 -57 +73 -73", "+Home.e -Home.e"},
        KeyCase{"SymbolEnd", "", "+57 -57 +74 -74", "+End.e -End.e"},
        KeyCase{"MouseMoveUp", "mouse-on", "+58 -58", "move:0,-1"},
        KeyCase{"MouseMoveEachDirection", "mouse-on", "+73 -73 +74 -74 +88 -88", "move:-1,0 move:1,0 move:0,1"},
        KeyCase{"MouseIgnoresSymbolMode", "mouse-on", "+57 -57 +58 -58", "move:0,-1", 0, 0},
        KeyCase{"MouseDisabledGivesArrow", "", "+57 +42 -42 -57 +58 -58", "+Up.e -Up.e"},
        // Default steps: counts 1..5 move 1, 6..10 move 2, 11..15 move 5, above 15 move 10.
        KeyCase{"SpeedStepsDefault", "mouse-on",
                "+74 +74 +74 +74 +74 +74 +74 +74 +74 +74 +74 +74 +74 +74 +74 +74 +74 -74",
                "move:1,0 move:1,0 move:1,0 move:1,0 move:1,0 move:2,0 move:2,0 move:2,0 move:2,0 move:2,0 "
                "move:5,0 move:5,0 move:5,0 move:5,0 move:5,0 move:10,0 move:10,0"},
        KeyCase{"ReleaseRestartsCount", "mouse-on", "+88 +88 +88 +88 +88 +88 -88 +88 -88",
                "move:0,1 move:0,1 move:0,1 move:0,1 move:0,1 move:0,2 move:0,1"},
        KeyCase{"EachKeyCountsItsOwnPresses", "mouse-on", "+74 +74 +74 +74 +74 +74 +73 -73 +74 -74",
                "move:1,0 move:1,0 move:1,0 move:1,0 move:1,0 move:2,0 move:-1,0 move:2,0"},
        KeyCase{"SpeedFromSettings", "mouse-on MouseSpeed0=3 MouseStep1=1 MouseSpeed1=7", "+73 +73 +73 -73",
                "move:-3,0 move:-7,0 move:-7,0"},
        KeyCase{"NegativeSpeedMovesBack", "mouse-on MouseSpeed0=-2", "+73 -73", "move:2,0"},
        KeyCase{"ZeroSpeedMovesNothing", "mouse-on MouseSpeed0=0", "+58 -58", "move:0,0"},
        KeyCase{"ArrowRepeatsOutsideMouseMode", "", "+58 +58 -58", "+Up.e +Up.e -Up.e"}),
    CaseName);

class EnterAndSpaceKeys : public ::testing::TestWithParam<KeyCase> {};
TEST_P(EnterAndSpaceKeys, Records) { RunKeyCase(GetParam()); }
// The setup word mouse only permits mouse mode; mouse-on also switches it on. Enter in symbol mode
// is the switch, and it wins over the left button that Enter gives in mouse mode. It toggles once
// per press and sends no record for press or release, so two Enter presses in one symbol hold
// bring back +Space -Space.
INSTANTIATE_TEST_SUITE_P(
    Keys, EnterAndSpaceKeys,
    ::testing::Values(
        KeyCase{"Return", "", "+42 -42", "+Return -Return"}, KeyCase{"Space", "", "+87 -87", "+Space -Space"},
        KeyCase{"EnterLeftButtonInMouseMode", "mouse-on", "+42 -42", "left+ left-"},
        KeyCase{"SpaceRightButtonInMouseMode", "mouse-on", "+87 -87", "right+ right-"},
        KeyCase{"SymbolEnterSendsNothing", "mouse", "+57 +42 -42 -57", "", 0, 0},
        KeyCase{"SymbolEnterSwitchesMouseOn", "mouse", "+57 +42 -42 -57 +87 -87 +42 -42", "right+ right- left+ left-"},
        KeyCase{"SymbolEnterTwiceSwitchesBack", "mouse", "+57 +42 -42 +42 -42 -57 +87 -87", "+Space -Space"},
        KeyCase{"SymbolTapEnterSwitches", "mouse", "+57 -57 +42 -42 +58 -58", "move:0,-1", 0, 0},
        KeyCase{"SymbolBeatsMouseMode", "mouse-on", "+57 +42 -42 -57 +42 -42", "+Return -Return"},
        KeyCase{"SwitchWithoutPermission", "", "+57 +42 -42 -57 +87 -87", "+Space -Space"},
        KeyCase{"ShiftLatchEndsAtEnterRelease", "", "+78 -78 +42 -42", "+Shift +Return -Return -Shift", 0, 0}),
    CaseName);

// As the cases show, 0 is off, 1 is down and unused, 2 is latched by a tap and 3 is down and used
// by another key. RunKeyCase casts these numbers to LatchState, so reordering that enum would
// change what the cases check.
class LatchKeys : public ::testing::TestWithParam<KeyCase> {};
TEST_P(LatchKeys, Records) { RunKeyCase(GetParam()); }
// A shift tap sends +Shift and goes from 1 to 2; -Shift follows when the next key is released, or
// when a second tap or a symbol tap cancels the latch. The symbol key sends nothing itself. Key 10
// adds Alt if no other key has used the symbol hold. That Alt stays down over further presses of
// 10 and goes up with -57, so the next hold needs a new +Alt. After a symbol tap alone there is no
// Alt.
INSTANTIATE_TEST_SUITE_P(
    Keys, LatchKeys,
    ::testing::Values(KeyCase{"ShiftPressPressesShift", "", "+78", "+Shift", 1, 0},
                      KeyCase{"ShiftTapLatches", "", "+78 -78", "+Shift", 2, 0},
                      KeyCase{"ShiftTappedTwiceCancels", "", "+78 -78 +78 -78", "+Shift -Shift", 0, 0},
                      KeyCase{"ShiftHeldUsedEndsAtRelease", "", "+78 +63", "+Shift +A", 3, 0},
                      KeyCase{"ShiftLatchHoldsThroughNextPress", "", "+78 -78 +63", "+Shift +A", 2, 0},
                      KeyCase{"ShiftTapThenSymbolTap", "", "+78 -78 +57 -57", "+Shift -Shift", 0, 2},
                      KeyCase{"ShiftInSymbolModeIsCapsLock", "", "+57 +78 -78 -57", "+Caps -Caps", 0, 0},
                      KeyCase{"ShiftInSymbolModeEndsSymbolTap", "", "+57 -57 +78 -78", "+Caps -Caps", 0, 0},
                      KeyCase{"SymbolTapLatches", "", "+57 -57", "", 0, 2},
                      KeyCase{"SymbolTappedTwiceCancels", "", "+57 -57 +57 -57", "", 0, 0},
                      KeyCase{"SymbolHeldUsed", "", "+57 +1 -1", "+F9 -F9", 0, 3},
                      KeyCase{"WindowKeyF24", "", "+10 -10", "+F24 -F24"},
                      KeyCase{"WindowKeyAltWhileSymbolHeld", "", "+57 +10 -10 -57", "+Alt +oem95 -oem95 -Alt", 0, 0},
                      KeyCase{"WindowKeySecondPressNoSecondAlt", "", "+57 +10 -10 +10 -10 -57",
                              "+Alt +oem95 -oem95 +oem95 -oem95 -Alt", 0, 0},
                      KeyCase{"WindowKeyAfterSymbolTapNoAlt", "", "+57 -57 +10 -10", "+oem95 -oem95", 0, 0},
                      KeyCase{"WindowKeyAltOncePerSymbolHold", "", "+57 +10 -10 -57 +57 +10 -10 -57",
                              "+Alt +oem95 -oem95 -Alt +Alt +oem95 -oem95 -Alt", 0, 0},
                      KeyCase{"WindowKeyNoAltAfterOtherKeyInHold", "", "+57 +1 -1 +10 -10 -57", "+F9 -F9 +oem95 -oem95",
                              0, 0}),
    CaseName);

}  // namespace
}  // namespace zel::test
