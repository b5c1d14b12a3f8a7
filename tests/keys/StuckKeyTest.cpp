// A key's release lets go of exactly what its press sent, even when the
// context changed while the key was held. Each case shows the press and the
// release records; without the held-press memory the release would be
// recomputed from the new context, leave the pressed key down and release
// one that was never pressed (noted per case).
#include "KeyCaseRunner.h"
#include "keys/AsciiKey.h"

namespace zel::test {
namespace {

class StuckKeys : public ::testing::TestWithParam<KeyCase> {};
TEST_P(StuckKeys, ReleaseMatchesPress) { RunKeyCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Keys, StuckKeys,
    ::testing::Values(
        // Recomputed: "-1" (the symbol character's key), Q stuck.
        KeyCase{"LetterHeldSymbolPressed", "", "+47 +57 -47 -57", "+Q -Q", 0, 0},
        // Recomputed: "-Q -Shift", the 1 key stuck.
        KeyCase{"SymbolEndsWhileLetterHeld", "", "+57 +47 -57 -47", "+Shift +1 -1 -Shift", 0, 0},
        // Recomputed: "-PgUp.e", Up stuck.
        KeyCase{"CursorHeldSymbolPressed", "", "+58 +57 -58 -57", "+Up.e -Up.e", 0, 0},
        // Recomputed: "-Up.e", Page Up stuck.
        KeyCase{"SymbolEndsWhileCursorHeld", "", "+57 +58 -57 -58", "+PgUp.e -PgUp.e", 0, 0},
        // Recomputed: "-Home.e", numpad 7 stuck.
        KeyCase{"NumLockOffWhileHeld", "numlock", "+32 numlock=0 -32", "+Num7 -Num7"},
        // Recomputed: "-Num7", Home stuck.
        KeyCase{"NumLockOnWhileHeld", "", "+32 numlock=1 -32", "+Home.e -Home.e"},
        // Recomputed: nothing (otherKey 0), numpad 8 stuck.
        KeyCase{"NumLockOffSilentKeyHeld", "numlock", "+33 numlock=0 -33", "+Num8 -Num8"},
        // Recomputed: "right-", Space stuck. Mouse mode is on afterwards.
        KeyCase{"MouseOnWhileSpaceHeld", "mouse", "+87 +57 +42 -42 -57 -87 +87 -87", "+Space -Space right+ right-", 0,
                0},
        // Recomputed: "-Space", the right button stuck.
        KeyCase{"MouseOffWhileSpaceHeld", "mouse-on", "+87 +57 +42 -42 -57 -87", "right+ right-", 0, 0},
        // Recomputed: nothing and the count reset, Up stuck.
        KeyCase{"MouseOnWhileCursorHeld", "mouse", "+58 +57 +42 -42 -57 -58", "+Up.e -Up.e"},
        // Recomputed: "-Up.e", never pressed.
        KeyCase{"MouseOffWhileCursorHeld", "mouse-on", "+58 +58 +57 +42 -42 -57 -58 +58 -58",
                "move:0,-1 move:0,-1 +Up.e -Up.e"},
        // Recomputed: "-F24", 0x95 stuck.
        KeyCase{"SymbolEndsWhileWindowKeyHeld", "", "+57 +10 -57 -10", "+Alt +oem95 -Alt -oem95", 0, 0},
        // Recomputed: "-oem95", F24 stuck.
        KeyCase{"SymbolPressedWhileWindowKeyHeld", "", "+10 +57 -10 -57", "+F24 -F24", 0, 0},
        // Recomputed: the latch release from state 0 (nothing), Caps Lock stuck.
        KeyCase{"SymbolEndsWhileShiftKeyHeld", "", "+57 +78 -57 -78", "+Caps -Caps", 0, 0},
        // Recomputed: "-Caps", Shift stuck and the shift latch left in state 3.
        KeyCase{"SymbolPressedWhileShiftKeyHeld", "", "+78 +57 -78 -57", "+Shift -Shift", 0, 0},
        // Recomputed: "-Return" never pressed, and mouse mode switched.
        KeyCase{"SymbolEndsWhileEnterHeldInSymbolMode", "mouse", "+57 +42 -57 -42 +87 -87", "right+ right-", 0, 0},
        // Recomputed: mouse mode switched, Return stuck.
        KeyCase{"SymbolPressedWhileEnterHeld", "mouse", "+42 +57 -42 -57 +87 -87", "+Return -Return +Space -Space", 0,
                0},
        // Recomputed from the German layout: "-Q -Shift", the 2 key stuck.
        KeyCase{"LayoutChangedWhileLetterHeld", "", "+57 +48 layout=de -48 -57", "+Shift +2 -2 -Shift", 0, 0},
        // A repeat press in a changed context first lets go of what the earlier
        // press holds. Recomputed: Up stays down under Page Up.
        KeyCase{"RepeatPressAfterSymbolPressed", "", "+58 +57 +58 -58 -57", "+Up.e -Up.e +PgUp.e -PgUp.e", 0, 0},
        KeyCase{"RepeatPressAfterNumLockChange", "numlock", "+32 numlock=0 +32 -32", "+Num7 -Num7 +Home.e -Home.e"},
        KeyCase{"RepeatLetterAfterSymbolEnds", "", "+57 +47 -57 +47 -47", "+Shift +1 -1 -Shift +Q -Q"},
        // Where nothing changed a repeat press is a plain repeat.
        KeyCase{"RepeatPressSameContext", "", "+47 +47 -47", "+Q +Q -Q"}),
    CaseName);

// A character the layout cannot type (VkKeyScanEx answers 0xFFFF) is sent
// as a character record, with no Shift, Ctrl or Alt of its own; its release
// lets go of the same character. The latch upkeep still runs. Driven through
// a key object of its own, with characters the US layout lacks.
struct UntypeableCase {
    const char* name;
    const char* setup;
    const char* events;  // only "+" / "-" of the one key, and latch keys
    const char* records;
};

std::ostream& operator<<(std::ostream& out, const UntypeableCase& c) { return out << c.name; }

class Untypeable : public ::testing::TestWithParam<UntypeableCase> {};

TEST_P(Untypeable, SentAsCharacter) {
    const UntypeableCase& c = GetParam();
    KeyHarness harness;
    harness.Setup(c.setup);
    // a umlaut, A umlaut and the section sign: on the German layout only.
    CAsciiKey key('\xE4', '\xC4', '\xA7');
    for (const std::string& word : Words(c.events)) {
        if (word == "+k" || word == "-k") {
            const KeyModifiers m = harness.table->SampleModifiers();
            const bool shiftDown = m.shiftDown || harness.Latches().shiftKey.IsEngaged();
            const KeyServices services{harness.sim.platform, *harness.mouse, harness.Latches(), shiftDown,
                                       m.capsLockOn};
            key.OnKey(services, harness.Layout(), word[0] == '+', shiftDown || m.capsLockOn,
                      harness.Latches().symbolKey.IsEngaged(), m.numLockOn, false);
        } else {
            harness.Run(word);
        }
    }
    EXPECT_EQ(harness.Lines(), KeyHarness::Expected(c.records, harness.Layout()));
    if (std::string(c.records).find("chr") != std::string::npos) {
        EXPECT_FALSE(key.addedShift);
        EXPECT_FALSE(key.addedCtrl);
        EXPECT_FALSE(key.addedAlt);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Untypeable,
    ::testing::Values(UntypeableCase{"Normal", "", "+k -k", "+chrE4 -chrE4"},
                      UntypeableCase{"Shifted", "shift", "+k -k", "+chrC4 -chrC4"},
                      UntypeableCase{"SymbolMode", "", "+57 +k -k -57", "+chrA7 -chrA7"},
                      UntypeableCase{"ShiftLatchStillEnds", "", "+78 -78 +k -k", "+Shift +chrC4 -chrC4 -Shift"},
                      // The release lets go of what the press sent, though Shift came meanwhile.
                      UntypeableCase{"ReleaseInOtherContext", "", "+k shift=1 -k", "+chrE4 -chrE4"},
                      UntypeableCase{"TypeableOnGerman", "de", "+k -k", "+Oem7 -Oem7"},
                      UntypeableCase{"TypeableOnGermanShifted", "de", "+78 -78 +k -k", "+Shift +Oem7 -Oem7 -Shift"},
                      UntypeableCase{"GermanSectionNeedsShift", "de", "+57 -57 +k -k", "+Shift +3 -3 -Shift"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel::test
