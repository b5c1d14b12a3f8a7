// The US English and German layout tables and the record line format.
#include <gtest/gtest.h>

#include "platform/InputRecordText.h"
#include "platform/Keyboard.h"
#include "platform/KeyboardLayouts.h"

namespace zel::test {
namespace {

// Checks the layout tables in three directions: from a character to the key and modifiers that
// type it, from a virtual key to its scan code, and from a key with modifiers and Caps Lock back
// to a character. The parameterized suites take one row per case, find the table through
// FindKeyboardLayout and compare a single answer. Two sweeps then join the first two directions,
// feeding the key found for a character into the scan code lookup. The last test fixes the exact
// text that FormatInputRecord gives for key, mouse and character records.
struct ScanRow {
    KeyboardLayout layout;
    char character;
    std::uint16_t answer;
};

class VkKeyScan : public ::testing::TestWithParam<ScanRow> {};

TEST_P(VkKeyScan, Answer) {
    const ScanRow& row = GetParam();
    const KeyboardLayoutTable* table = FindKeyboardLayout(row.layout);
    // FindKeyboardLayout answers null for an unknown layout, so the test must stop here, before
    // the table is dereferenced below and for its name in the failure text.
    ASSERT_NE(table, nullptr);
    // The answer packs the virtual key into the low byte and the modifiers into the high byte. The
    // cast makes the comparison unsigned, so "no key types this" reads as 0xFFFF.
    EXPECT_EQ(static_cast<std::uint16_t>(LayoutVkKeyScan(*table, row.character)), row.answer)
        << table->name << " '" << row.character << "'";
}

constexpr KeyboardLayout us = kLayoutUsEnglish;
constexpr KeyboardLayout de = kLayoutGerman;

// In the high byte 1 is Shift, 2 is Ctrl and 4 is Alt. US '@' is 0x132, Shift with the 2 key
// (0x32); German '@' is 0x651, Ctrl and Alt (2 + 4) with Q (0x51). Characters above 0x7F are
// single bytes: 0xE4 has a key on the German layout and none on the US one. German '^' is answered
// with plain 0xDC, although the KeyCharacter rows show that key to be dead.
INSTANTIATE_TEST_SUITE_P(Layouts, VkKeyScan,
                         ::testing::Values(ScanRow{us, 'a', 0x041}, ScanRow{us, 'A', 0x141}, ScanRow{us, '1', 0x031},
                                           ScanRow{us, '!', 0x131}, ScanRow{us, '@', 0x132}, ScanRow{us, ')', 0x130},
                                           ScanRow{us, '\'', 0x0DE}, ScanRow{us, '"', 0x1DE}, ScanRow{us, '`', 0x0C0},
                                           ScanRow{us, '~', 0x1C0}, ScanRow{us, '{', 0x1DB}, ScanRow{us, '\\', 0x0DC},
                                           ScanRow{us, '|', 0x1DC}, ScanRow{us, '/', 0x0BF}, ScanRow{us, '?', 0x1BF},
                                           ScanRow{us, ' ', 0x020}, ScanRow{us, '\r', 0x00D},
                                           ScanRow{us, '\xE4', 0xFFFF}, ScanRow{us, '\xA7', 0xFFFF},
                                           ScanRow{de, 'z', 0x05A}, ScanRow{de, 'y', 0x059}, ScanRow{de, 'Z', 0x15A},
                                           ScanRow{de, '@', 0x651}, ScanRow{de, '{', 0x637}, ScanRow{de, '[', 0x638},
                                           ScanRow{de, ']', 0x639}, ScanRow{de, '}', 0x630}, ScanRow{de, '\\', 0x6DB},
                                           ScanRow{de, '~', 0x6BB}, ScanRow{de, '|', 0x6E2}, ScanRow{de, '=', 0x130},
                                           ScanRow{de, '"', 0x132}, ScanRow{de, '/', 0x137}, ScanRow{de, '?', 0x1DB},
                                           ScanRow{de, '#', 0x0BF}, ScanRow{de, '\'', 0x1BF}, ScanRow{de, '+', 0x0BB},
                                           ScanRow{de, '*', 0x1BB}, ScanRow{de, '-', 0x0BD}, ScanRow{de, '_', 0x1BD},
                                           ScanRow{de, ';', 0x1BC}, ScanRow{de, ':', 0x1BE}, ScanRow{de, '<', 0x0E2},
                                           ScanRow{de, '>', 0x1E2}, ScanRow{de, '^', 0x0DC}, ScanRow{de, '\xE4', 0x0DE},
                                           ScanRow{de, '\xDF', 0x0DB}, ScanRow{de, '\x80', 0x645}));

struct VscRow {
    KeyboardLayout layout;
    // Wider than a byte so that a row can pass 0x141. Its answer is 0, which shows that the key is
    // not cut to its low byte: 0x41 would have given 0x1E.
    std::uint32_t vk;
    // Zero means that the key has no scan code, as for the keys 0, 0x95 and 0xE9.
    std::uint32_t scan;
};

class VkToScan : public ::testing::TestWithParam<VscRow> {};

TEST_P(VkToScan, Answer) {
    const VscRow& row = GetParam();
    const KeyboardLayoutTable* table = FindKeyboardLayout(row.layout);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(LayoutMapVirtualKey(*table, row.vk, 0), row.scan) << table->name << " vk " << row.vk;
}

// Numpad 7 (0x67) and Home (0x24) share scan code 0x47, so a scan code alone does not tell such a
// pair apart. Y and Z swap their codes between the two layouts: Y is 0x15 on the US layout and
// 0x2C on the German one.
INSTANTIATE_TEST_SUITE_P(
    Layouts, VkToScan,
    ::testing::Values(VscRow{us, 'A', 0x1E}, VscRow{us, 'Y', 0x15}, VscRow{us, 'Z', 0x2C}, VscRow{us, 0x10, 0x2A},
                      VscRow{us, 0x11, 0x1D}, VscRow{us, 0x12, 0x38}, VscRow{us, 0x14, 0x3A}, VscRow{us, 0x26, 0x48},
                      VscRow{us, 0x67, 0x47}, VscRow{us, 0x24, 0x47}, VscRow{us, 0xBE, 0x34}, VscRow{us, 0x2E, 0x53},
                      VscRow{us, 0x78, 0x43}, VscRow{us, 0x7C, 0x64}, VscRow{us, 0x87, 0x76}, VscRow{us, 0xDE, 0x28},
                      VscRow{us, 0x95, 0}, VscRow{us, 0xE9, 0}, VscRow{us, 0, 0}, VscRow{us, 0x141, 0},
                      VscRow{de, 'Y', 0x2C}, VscRow{de, 'Z', 0x15}, VscRow{de, 0xDB, 0x0C}, VscRow{de, 0xBA, 0x1A},
                      VscRow{de, 0xC0, 0x27}, VscRow{de, 0xBF, 0x2B}, VscRow{de, 0xBD, 0x35}, VscRow{de, 0xE2, 0x56}));

TEST(Layouts, UnknownLayoutHasNoTable) {
    EXPECT_EQ(FindKeyboardLayout(KeyboardLayout(0x04110411)), nullptr);
    // A default-constructed layout finds no table either, so a caller has to check for null even
    // when no layout was ever set.
    EXPECT_EQ(FindKeyboardLayout(KeyboardLayout()), nullptr);
}

TEST(Layouts, OnlyVirtualKeyToScanCodeIsMapped) {
    const KeyboardLayoutTable& table = *FindKeyboardLayout(us);
    EXPECT_EQ(LayoutMapVirtualKey(table, 'A', 1), 0u);
    // 0x1E is the US scan code of A, so a reverse mapping would answer 0x41 here. The 0 shows that
    // map type 1 is answered with "nothing" and not treated like type 0.
    EXPECT_EQ(LayoutMapVirtualKey(table, 0x1E, 1), 0u);
}

// Both layouts type every printable ASCII character, and every key they
// type it with has a scan code (else the batch would drop it).
TEST(Layouts, EveryTypedCharacterHasScanCodes) {
    // The Russian layout is left out of this sweep because it types no Latin letters; it joins the
    // second one, which skips what a layout cannot type.
    for (KeyboardLayout layout : {us, de, kLayoutUsInternational, kLayoutFrench}) {
        const KeyboardLayoutTable& table = *FindKeyboardLayout(layout);
        for (int c = 0x20; c < 0x7F; ++c) {
            const auto answer = static_cast<std::uint16_t>(LayoutVkKeyScan(table, static_cast<char>(c)));
            // This has to stop the test: 0xFFFF masked with 0xFF would send the meaningless key
            // 0xFF into the scan code lookup.
            ASSERT_NE(answer, 0xFFFF) << table.name << " cannot type " << char(c);
            // The mask drops the modifiers and leaves the key, for example 0x651 becomes 0x51.
            EXPECT_NE(LayoutMapVirtualKey(table, answer & 0xFF, 0), 0u) << table.name << " " << char(c);
        }
    }
    for (KeyboardLayout layout : {us, de, kLayoutUsInternational, kLayoutFrench, kLayoutRussian}) {
        const KeyboardLayoutTable& table = *FindKeyboardLayout(layout);
        // The counter is an int because an 8-bit char could never reach 256 and the loop would not
        // end.
        for (int c = 0; c < 256; ++c) {
            const auto answer = static_cast<std::uint16_t>(LayoutVkKeyScan(table, static_cast<char>(c)));
            if (answer == 0xFFFF) continue;
            EXPECT_NE(LayoutMapVirtualKey(table, answer & 0xFF, 0), 0u) << table.name << " char " << c;
            // Bits 8 to 10 are Shift, Ctrl and Alt; a set bit above them would ask for a modifier
            // that the rows here have no meaning for.
            EXPECT_EQ(answer & 0xF800, 0) << table.name << " char " << c;
        }
    }
}

// What a key types in a state of only some modifiers and Caps Lock.
struct CharacterRow {
    KeyboardLayout layout;
    std::uint8_t vk;
    std::uint16_t modifiers;
    bool capsLock;
    // Either a character code or one of the markers kKeyTypesNothing and kKeyIsDead. Characters
    // above 0x7F are expected as positive values such as 0xE4, not sign-extended.
    std::int32_t answer;
};

class KeyCharacter : public ::testing::TestWithParam<CharacterRow> {};

TEST_P(KeyCharacter, Answer) {
    const CharacterRow& row = GetParam();
    const KeyboardLayoutTable& table = *FindKeyboardLayout(row.layout);
    EXPECT_EQ(LayoutKeyCharacter(table, row.vk, row.modifiers, row.capsLock), row.answer)
        << table.name << " vk " << std::hex << unsigned{row.vk} << " modifiers " << row.modifiers
        << (row.capsLock ? " caps" : "");
}

constexpr std::uint16_t S = kVkScanShift;
// Ctrl and Alt together, the state that AltGr produces on Windows.
constexpr std::uint16_t G = kVkScanCtrl | kVkScanAlt;
constexpr KeyboardLayout intl = kLayoutUsInternational;
constexpr KeyboardLayout fr = kLayoutFrench;
constexpr KeyboardLayout ru = kLayoutRussian;

// Caps Lock works per key. On US A it cancels Shift ('a'), while on US 0xBB it changes nothing
// ('='). On the French 8 key it acts like Shift: plain gives '_', Caps Lock gives '8', and both
// together give '_' again. With Ctrl and Alt held it leaves German Q at '@'.
INSTANTIATE_TEST_SUITE_P(
    Layouts, KeyCharacter,
    ::testing::Values(CharacterRow{us, 'A', 0, false, 'a'}, CharacterRow{us, 'A', 0, true, 'A'},
                      CharacterRow{us, 'A', S, true, 'a'}, CharacterRow{us, 0xBB, 0, true, '='},
                      CharacterRow{us, 0xBB, S, true, '+'}, CharacterRow{us, '1', S, false, '!'},
                      CharacterRow{us, 0xDE, 0, false, '\''},
                      CharacterRow{us, 'A', kVkScanCtrl, false, kKeyTypesNothing},
                      CharacterRow{intl, 0xDE, 0, false, kKeyIsDead}, CharacterRow{intl, 0xDE, S, false, kKeyIsDead},
                      CharacterRow{intl, '6', 0, false, '6'}, CharacterRow{intl, '6', S, false, kKeyIsDead},
                      CharacterRow{intl, 'Q', G, false, 0xE4}, CharacterRow{de, 0xDC, 0, false, kKeyIsDead},
                      CharacterRow{de, 0xDC, S, false, 0xB0}, CharacterRow{de, 0xDD, S, false, kKeyIsDead},
                      CharacterRow{de, 0xDE, 0, true, 0xC4}, CharacterRow{de, 'Q', G, true, '@'},
                      CharacterRow{de, 0xBB, 0, true, '+'}, CharacterRow{fr, '8', 0, false, '_'},
                      CharacterRow{fr, '8', 0, true, '8'}, CharacterRow{fr, '8', S, true, '_'},
                      CharacterRow{fr, '7', G, false, kKeyIsDead}, CharacterRow{fr, '9', G, true, '^'},
                      CharacterRow{fr, 0xDD, 0, false, kKeyIsDead}, CharacterRow{ru, 'A', 0, false, kKeyTypesNothing},
                      CharacterRow{ru, '4', S, false, ';'}, CharacterRow{ru, 0xBF, 0, true, '.'}));

TEST(Layouts, RussianHasNoLatinLetters) {
    const KeyboardLayoutTable& table = *FindKeyboardLayout(ru);
    for (char c = 'a'; c <= 'z'; ++c) {
        EXPECT_EQ(LayoutVkKeyScan(table, c), kVkScanNone) << c;
        // The arithmetic is done in int, so the upper-case letter has to be cast back to char for
        // the lookup.
        EXPECT_EQ(LayoutVkKeyScan(table, static_cast<char>(c - 'a' + 'A')), kVkScanNone) << c;
    }
}

TEST(RecordText, DesignLines) {
    // Only some fields are set in these records; the zeros expected for the others rely on
    // InputRecord starting out zeroed.
    InputRecord key;
    key.type = kInputKeyboard;
    key.ki.wVk = 0x41;
    key.ki.wScan = 0x1E;
    EXPECT_EQ(FormatInputRecord(key), "key vk=0x41 scan=0x001e flags=0x0000");
    // 0x9E is 0x1E with bit 0x80 set. The text shows the scan field as it stands and does not
    // strip that bit.
    key.ki.wScan = 0x9E;
    key.ki.dwFlags = 3;
    EXPECT_EQ(FormatInputRecord(key), "key vk=0x41 scan=0x009e flags=0x0003");

    InputRecord mouse;
    mouse.type = kInputMouse;
    mouse.mi.dx = -3;
    mouse.mi.dwFlags = kMouseeventfMove;
    // Movement is printed as signed decimal, while the flags stay four hex digits.
    EXPECT_EQ(FormatInputRecord(mouse), "mouse dx=-3 dy=0 data=0 flags=0x0001");

    InputRecord character;
    character.type = kInputKeyboard;
    // A character record leaves the virtual key at 0 and carries the character in the scan field,
    // here 0x61 for 'a'. The flags 4 (Unicode) and 2 (key up) add up to 0x0006.
    character.ki.wScan = 0x61;
    character.ki.dwFlags = kKeyeventfUnicode | kKeyeventfKeyUp;
    EXPECT_EQ(FormatInputRecord(character), "key vk=0x00 scan=0x0061 flags=0x0006");
}

}  // namespace
}  // namespace zel::test
