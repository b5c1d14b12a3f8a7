// The Ctrl+Alt = AltGr rule of the Linux input sink: which Linux events the
// key records of a batch become, on a layout with a level-3 shift and on one
// without. Cases are written as words:
//   records: "+LCtrl" / "-LCtrl" press / release, "left+" / "left-" mouse
//            button, "|" the end of one batch (of one key event);
//   output:  "+RAlt" / "-Q" key events, "BTN_LEFT+" buttons.
#include <linux/input-event-codes.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keys/KeyTable.h"
#include "keys/MouseSettings.h"
#include "platform/KeyboardLayouts.h"
#include "platform/posix/desktop/EvdevInput.h"
#include "platform/sim/SimPlatform.h"

namespace zel::posix {
namespace {

using ::testing::ElementsAreArray;

// Feeds key and mouse records to EvdevInput and compares the Linux events that come out, both
// written as words. Record turns a word into an InputRecord, RunBatches sends the records between
// opening and closing the input desktop, and RecordingSink appends what is emitted to a vector the
// test owns. FixedLevel3 says which key is the layout's level-3 shift, 0 for none. The table cases
// compare the finished vector, the random test replays it against a model of the held keys, and
// the last fixture puts the key table in front of the same sink.
struct KeyWord {
    const char* name;
    std::uint16_t vk;
    std::uint16_t scan;
    bool extended;
    std::uint16_t evdev;
};

// Read in both directions: KeyRecord finds a row by name and EvdevName by Linux code, so both must
// stay unique. LCtrl and RCtrl share scan code 0x1D, and LAlt and RAlt share 0x38; the extended
// flag and the virtual key tell the pairs apart.
constexpr KeyWord kKeys[] = {
    {"LCtrl", 0x11, 0x1D, false, KEY_LEFTCTRL},
    {"RCtrl", 0xA3, 0x1D, true, KEY_RIGHTCTRL},
    {"LAlt", 0x12, 0x38, false, KEY_LEFTALT},
    {"RAlt", 0xA5, 0x38, true, KEY_RIGHTALT},
    {"LShift", 0x10, 0x2A, false, KEY_LEFTSHIFT},
    {"Q", 0x51, 0x10, false, KEY_Q},
    {"E", 0x45, 0x12, false, KEY_E},
    {"A", 0x41, 0x1E, false, KEY_A},
    {"W", 0x57, 0x11, false, KEY_W},
    {"Del", 0x2E, 0x53, true, KEY_DELETE},
};

// A code outside the table comes back as its decimal number, so KEY_MINUS reads "12", which the
// German backslash test expects.
std::string EvdevName(std::uint16_t code) {
    for (const KeyWord& k : kKeys) {
        if (k.evdev == code) return k.name;
    }
    if (code == BTN_LEFT) return "BTN_LEFT";
    if (code == BTN_RIGHT) return "BTN_RIGHT";
    return std::to_string(code);
}

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

class RecordingSink final : public IEvdevSink {
public:
    explicit RecordingSink(std::vector<std::string>& out) : out_(out) {}
    void Key(std::uint16_t code, std::int32_t value) override {
        out_.push_back((value == kKeyReleased ? "-" : value == kKeyRepeated ? "=" : "+") + EvdevName(code));
    }
    void Move(std::int32_t dx, std::int32_t dy) override {
        out_.push_back("move:" + std::to_string(dx) + "," + std::to_string(dy));
    }
    void Button(std::uint16_t code, bool pressed) override { out_.push_back(EvdevName(code) + (pressed ? "+" : "-")); }
    bool Character(std::uint32_t codePoint, bool pressed) override {
        out_.push_back((pressed ? "+U" : "-U") + std::to_string(codePoint));
        return true;
    }
    void Sync() override {}

private:
    std::vector<std::string>& out_;
};

class FixedLevel3 final : public ILevel3Source {
public:
    explicit FixedLevel3(std::uint16_t key) : key(key) {}
    std::uint16_t Level3Key() override { return key; }
    std::uint16_t key;
};

InputRecord KeyRecord(const std::string& word) {
    const bool pressed = word[0] == '+';
    const std::string name = word.substr(1);
    for (const KeyWord& k : kKeys) {
        if (name == k.name) {
            InputRecord r;
            r.type = kInputKeyboard;
            r.ki = KeyboardInput();
            r.ki.wVk = k.vk;
            // A release has bit 7 set in the scan code as well as the key-up flag: LCtrl goes down
            // as 0x1D and up as 0x9D.
            r.ki.wScan = pressed ? k.scan : (k.scan | 0x80);
            r.ki.dwFlags = (k.extended ? kKeyeventfExtendedKey : 0) | (pressed ? 0 : kKeyeventfKeyUp);
            return r;
        }
    }
    ADD_FAILURE() << "unknown key word " << word;
    return {};
}

// Tries button words first, then characters, then the key table. No key name starts with U, so a U
// in second place can only mean a character.
InputRecord Record(const std::string& word) {
    static const std::map<std::string, std::uint32_t> kButtons = {{"left+", kMouseeventfLeftDown},
                                                                  {"left-", kMouseeventfLeftUp},
                                                                  {"right+", kMouseeventfRightDown},
                                                                  {"right-", kMouseeventfRightUp}};
    if (auto found = kButtons.find(word); found != kButtons.end()) {
        InputRecord r;
        r.type = kInputMouse;
        r.mi.dwFlags = found->second;
        return r;
    }
    if (word.size() > 2 && word[1] == 'U') {  // +U97: a character record
        InputRecord r;
        r.type = kInputKeyboard;
        r.ki = KeyboardInput();
        // The number is decimal and is cut to 16 bits: 1092 becomes 0x0444, and 55357 becomes
        // 0xD83D, one half of a surrogate pair.
        r.ki.wScan = static_cast<std::uint16_t>(std::stoi(word.substr(2)));
        r.ki.dwFlags = kKeyeventfUnicode | (word[0] == '+' ? 0 : kKeyeventfKeyUp);
        return r;
    }
    return KeyRecord(word);
}

// Runs records as the input batch delivers them: each batch opens the input
// desktop, switches to it, sends one record at a time, switches back, closes.
void RunBatches(IInput& input, const std::string& records) {
    std::vector<InputRecord> batch;
    auto deliver = [&] {
        const DesktopHandle desktop = input.OpenInputDesktop(0, false, kInputDesktopAccess);
        if (!batch.empty()) {
            const DesktopHandle saved = input.GetThreadDesktop(1);
            input.SetThreadDesktop(desktop);
            // The sink gets no look at later records. For "+LCtrl +LAlt +Q" to come out as "+RAlt
            // +Q" it must hold the two modifier presses back until Q or the end of the batch shows
            // what they are for.
            for (const InputRecord& r : batch) input.SendInput(1, &r);
            input.SetThreadDesktop(saved);
        }
        input.CloseDesktop(desktop);
        batch.clear();
    };
    for (const std::string& w : Words(records)) {
        if (w == "|") {
            deliver();
        } else {
            batch.push_back(Record(w));
        }
    }
    deliver();
}

// The name becomes part of the test's name, so it may hold letters, digits and underscores and
// must be unique within its suite instance.
struct ChordCase {
    const char* name;
    std::uint16_t level3;
    const char* records;
    const char* output;
};

class Level3Chord : public ::testing::TestWithParam<ChordCase> {};

TEST_P(Level3Chord, RecordsBecomeTheseEvents) {
    const ChordCase& c = GetParam();
    std::vector<std::string> out;
    FixedLevel3 level3(c.level3);
    {
        // The inner scope destroys the input before the comparison, because keys still down are
        // released at that point: "+LCtrl +LAlt +Q" alone must end in "-Q -RAlt". The input uses
        // out and level3 until then, so both are declared outside.
        EvdevInput input(std::make_unique<RecordingSink>(out), &level3, nullptr);
        RunBatches(input, c.records);
    }
    EXPECT_THAT(out, ElementsAreArray(Words(c.output))) << c.records;
}

constexpr std::uint16_t kRAlt = KEY_RIGHTALT;

// The case with Ctrl and Alt from separate keys, traced: the batch ends send +LCtrl and +LAlt. Q
// then finds both held, so they are released and RAlt goes down before it. Releasing LAlt ends the
// chord with -RAlt, but Ctrl stays up in the output although the records still hold it; E brings
// it back with +LCtrl. A click makes no chord, so it sees Ctrl and Alt themselves.
INSTANTIATE_TEST_SUITE_P(
    LayoutWithLevel3, Level3Chord,
    ::testing::Values(
        ChordCase{"altgr_character", kRAlt, "+LCtrl +LAlt +Q | -Q -LAlt -LCtrl", "+RAlt +Q -Q -RAlt"},
        ChordCase{"altgr_character_ctrl_released_first", kRAlt, "+LCtrl +LAlt +Q | -Q -LCtrl -LAlt",
                  "+RAlt +Q -Q -RAlt"},
        ChordCase{"level_four_with_shift", kRAlt, "+LShift +LCtrl +LAlt +Q | -Q -LAlt -LCtrl -LShift",
                  "+LShift +RAlt +Q -Q -RAlt -LShift"},
        ChordCase{"right_ctrl_counts_as_ctrl", kRAlt, "+RCtrl +LAlt +Q | -Q -LAlt -RCtrl", "+RAlt +Q -Q -RAlt"},
        ChordCase{"two_characters_in_one_hold", kRAlt, "+LCtrl +LAlt +Q -Q +E -E | -LAlt -LCtrl",
                  "+RAlt +Q -Q +E -E -RAlt"},
        ChordCase{"alt_alone_goes_down_at_the_end_of_its_batch", kRAlt, "+LAlt | -LAlt", "+LAlt -LAlt"},
        ChordCase{"ctrl_tap_inside_one_batch", kRAlt, "+LCtrl -LCtrl", "+LCtrl -LCtrl"},
        ChordCase{"ctrl_and_a_letter", kRAlt, "+LCtrl +Q | -Q -LCtrl", "+LCtrl +Q -Q -LCtrl"},
        ChordCase{"ctrl_then_alt_held_from_separate_keys", kRAlt, "+LCtrl | +LAlt | +Q | -Q | -LAlt | +E | -E | -LCtrl",
                  "+LCtrl +LAlt -LCtrl -LAlt +RAlt +Q -Q -RAlt +LCtrl +E -E -LCtrl"},
        ChordCase{"alt_pressed_again_after_the_chord_ended", kRAlt,
                  "+LCtrl +LAlt +Q -Q -LAlt | +LAlt +E | -E -LAlt -LCtrl", "+RAlt +Q -Q -RAlt +RAlt +E -E -RAlt"},
        ChordCase{"ctrl_alt_click_keeps_both", kRAlt, "+LCtrl +LAlt left+ left- | -LAlt -LCtrl",
                  "+LCtrl +LAlt BTN_LEFT+ BTN_LEFT- -LAlt -LCtrl"},
        ChordCase{"dormant_ctrl_comes_back_for_a_click", kRAlt, "+LCtrl +LAlt +Q -Q -LAlt | left+ left- | -LCtrl",
                  "+RAlt +Q -Q -RAlt +LCtrl BTN_LEFT+ BTN_LEFT- -LCtrl"},
        ChordCase{"a_key_release_sends_held_presses_first", kRAlt, "+Q | +LCtrl -Q | -LCtrl", "+Q +LCtrl -Q -LCtrl"},
        ChordCase{"right_alt_is_passed_as_it_is", kRAlt, "+RAlt +Q | -Q -RAlt", "+RAlt +Q -Q -RAlt"},
        ChordCase{"repeat_of_a_sent_ctrl", kRAlt, "+LCtrl | +LCtrl | -LCtrl", "+LCtrl =LCtrl -LCtrl"},
        ChordCase{"held_chord_left_down_is_released_at_the_end", kRAlt, "+LCtrl +LAlt +Q", "+RAlt +Q -Q -RAlt"},
        ChordCase{"character_goes_to_the_backend", kRAlt, "+U1092 | -U1092", "+U1092 -U1092"},
        ChordCase{"character_after_held_modifiers", kRAlt, "+LShift +U97 | -U97 -LShift", "+LShift +U97 -U97 -LShift"},
        ChordCase{"surrogate_alone_is_no_character", kRAlt, "+U55357 | -U55357", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// With no level-3 key there is nothing to replace Ctrl+Alt by, so the modifiers go out as
// themselves. The last case leaves both down and gets them released latest first, LAlt before
// LCtrl.
INSTANTIATE_TEST_SUITE_P(
    LayoutWithoutLevel3, Level3Chord,
    ::testing::Values(ChordCase{"ctrl_alt_key_stays_ctrl_alt", 0, "+LCtrl +LAlt +Q | -Q -LAlt -LCtrl",
                                "+LCtrl +LAlt +Q -Q -LAlt -LCtrl"},
                      ChordCase{"ctrl_alt_delete", 0, "+LCtrl | +LAlt | +Del | -Del | -LAlt | -LCtrl",
                                "+LCtrl +LAlt +Del -Del -LAlt -LCtrl"},
                      ChordCase{"held_ctrl_alt_released_at_the_end", 0, "+LCtrl +LAlt", "+LCtrl +LAlt -LAlt -LCtrl"}),
    [](const auto& info) { return std::string(info.param.name); });

// Random sequences of modifier, letter and button records: whatever the
// order, each letter reaches the output with the modifiers the records hold
// (Ctrl and Alt together as the level-3 shift), no release is sent for
// something not down, and nothing stays down once the records let go.
class ChordProperty : public ::testing::TestWithParam<std::uint32_t> {};

// Each record flips one key between up and down, and the output is replayed after it. The replay
// keeps its own set of keys that are down, so it notices a wrong modifier, a release without a
// press and a key left down.
TEST_P(ChordProperty, LettersSeeTheRecordsModifiersAndNothingSticks) {
    // RAlt is left out, so an RAlt in the output can only come from a chord.
    static const std::vector<std::string> kPressable = {"LCtrl", "RCtrl", "LAlt", "LShift", "Q", "E", "A"};
    static const std::set<std::string> kModifiers = {"LCtrl", "RCtrl", "LAlt", "LShift", "RAlt"};
    for (std::uint16_t level3 : {std::uint16_t{0}, kRAlt}) {
        // Seeded again for each layout, so both see the same records and batch ends.
        std::mt19937 random(GetParam());
        std::vector<std::string> out;
        FixedLevel3 source(level3);
        std::set<std::string> held;  // down by the records
        std::string records;
        {
            EvdevInput input(std::make_unique<RecordingSink>(out), &source, nullptr);
            std::set<std::string> outDown;
            std::size_t seen = 0;
            auto check = [&] {
                for (; seen < out.size(); ++seen) {
                    const std::string& e = out[seen];
                    const std::string name = e.substr(1);
                    if (e[0] == '+') {
                        // Modifier presses are not judged themselves, as the sink may send them
                        // late or swap them; what counts is the set that is down when a letter
                        // arrives.
                        if (!kModifiers.count(name)) {
                            std::set<std::string> want;
                            const bool ctrl = held.count("LCtrl") || held.count("RCtrl");
                            const bool alt = held.count("LAlt") > 0;
                            if (held.count("LShift")) want.insert("LShift");
                            // With LCtrl, LAlt and LShift held, a letter must see LShift and RAlt
                            // and neither Ctrl nor Alt; an RCtrl held as well is covered by the
                            // same RAlt.
                            if (ctrl && alt && level3) {
                                want.insert("RAlt");
                            } else {
                                for (const char* m : {"LCtrl", "RCtrl", "LAlt"}) {
                                    if (held.count(m)) want.insert(m);
                                }
                            }
                            std::set<std::string> have;
                            for (const std::string& d : outDown) {
                                if (kModifiers.count(d)) have.insert(d);
                            }
                            EXPECT_EQ(have, want) << "at " << e << " after " << records;
                        }
                        outDown.insert(name);
                    } else if (e[0] == '-') {
                        // erase gives 1 if the name was down and 0 if not. Words for repeats start
                        // with '=' and change nothing.
                        EXPECT_EQ(outDown.erase(name), 1u) << "release of " << name << " not down, after " << records;
                    }
                }
            };
            for (int step = 0; step < 60; ++step) {
                const std::string& key = kPressable[random() % kPressable.size()];
                const std::string word = (held.count(key) ? "-" : "+") + key;
                // held changes before the record is sent, so check judges the output against the
                // state this record leads to. The comma expression gives both arms of the
                // conditional a number as their value.
                held.count(key) ? held.erase(key) : (held.insert(key), 0);
                const bool endBatch = random() % 3 == 0;
                records += word + (endBatch ? " | " : " ");
                const InputRecord r = Record(word);
                input.SendInput(1, &r);
                if (endBatch) input.CloseDesktop(input.OpenInputDesktop(0, false, kInputDesktopAccess));
                check();
            }
            // Walks a copy, since held loses the key inside the loop.
            for (const std::string& key : std::set<std::string>(held)) {
                const InputRecord r = Record("-" + key);
                records += "-" + key + " ";
                held.erase(key);
                input.SendInput(1, &r);
                check();
            }
            input.CloseDesktop(input.OpenInputDesktop(0, false, kInputDesktopAccess));
            check();
            // Checked while the input still exists, so the releases it writes on destruction
            // cannot hide a key that got stuck.
            EXPECT_TRUE(outDown.empty()) << "left down after " << records;
        }
    }
}

// Fixed seeds make a failure repeatable, as std::mt19937 gives the same numbers on every platform.
// Ten seeds, two layouts and 60 steps make 1200 random records.
INSTANTIATE_TEST_SUITE_P(Seeds, ChordProperty, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u));

// The key translation itself, from pendant key codes to Linux events, on the
// German layout table: the AltGr characters arrive through the level-3 shift.
class KeyTableToEvdev : public ::testing::Test {
protected:
    // The platform's input is an EvdevInput; its other parts come from the simulation. out and
    // level3 must stay declared before input, as members are built in that order and destroyed in
    // reverse.
    KeyTableToEvdev()
        : input(std::make_unique<RecordingSink>(out), &level3, nullptr),
          platform{sim.threads,  sim.queue,    sim.timers,   sim.devices,   sim.sockets, input,
                   sim.keyboard, sim.settings, sim.eventLog, sim.processes, sim.clock,   sim.serviceManager},
          mouse(sim.settings),
          table(platform, mouse) {}

    // Bit 7 marks a release, so 57 is a press and 0x80 | 57, or 185, lets the same key go.
    void Keys(std::initializer_list<int> codes) {
        for (int code : codes) table.Dispatch(static_cast<std::uint8_t>(code));
    }

    sim::SimPlatform sim;
    std::vector<std::string> out;
    FixedLevel3 level3{kRAlt};
    EvdevInput input;
    Platform platform;
    CMouseSettings mouse;
    CKeyTable table;
};

TEST_F(KeyTableToEvdev, GermanSymbolModeAtSignIsLevel3Q) {
    sim.keyboard.SetDefaultLayout(kLayoutGerman);
    Keys({57, 0x80 | 57});  // symbol latch tapped
    out.clear();
    Keys({48, 0x80 | 48});  // w key: '@' in symbol mode
    EXPECT_THAT(out, ElementsAreArray(Words("+RAlt +Q -Q -RAlt")));
}

TEST_F(KeyTableToEvdev, UsShiftLatchThenLetterIsShiftA) {
    Keys({78, 0x80 | 78, 63, 0x80 | 63});
    EXPECT_THAT(out, ElementsAreArray(Words("+LShift +A -A -LShift")));
}

// The output is not cleared after the latch tap, so this also requires that tapping the latch
// sends nothing.
TEST_F(KeyTableToEvdev, GermanBackslashInSymbolModeIsLevel3OnTheSharpSKey) {
    sim.keyboard.SetDefaultLayout(kLayoutGerman);
    Keys({57, 0x80 | 57, 79, 0x80 | 79});                              // z key: backslash in symbol mode
    EXPECT_THAT(out, ElementsAreArray(Words("+RAlt +12 -12 -RAlt")));  // 12 = KEY_MINUS, the sharp s key
}

}  // namespace
}  // namespace zel::posix
