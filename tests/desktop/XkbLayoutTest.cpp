// XKB layouts: the answers computed from real xkbcommon keymaps for "us" and
// "de" agree with the US and German layout tables for every character and
// virtual key the key table uses; the level-3 shift is found where a layout
// has one; the layout setting and the system keyboard configuration parse.
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keys/AsciiKey.h"
#include "keys/KeyTable.h"
#include "keys/MouseSettings.h"
#include "keys/PointerKeys.h"
#include "keys/VirtKeys.h"
#include "platform/KeyboardLayouts.h"
#include "platform/posix/desktop/XkbKeyboard.h"
#include "platform/sim/SimPlatform.h"

namespace zel::posix {
namespace {

// What the key table types and presses, read from the table itself.
struct KeyTableUse {
    // Kept as unsigned char so that codes above 0x7F stay positive; the sets also drop keys and
    // characters that several slots share.
    std::set<unsigned char> characters;
    std::set<std::uint8_t> virtualKeys;
};

// Builds a real key table on the simulated platform and sorts each slot by its class, so a changed
// assignment is covered by the cross-checks without a list to keep up here.
KeyTableUse CollectKeyTableUse() {
    sim::SimPlatform sim;
    CMouseSettings mouse(sim.settings);
    CKeyTable table(sim.platform, mouse);
    KeyTableUse use;
    auto addVk = [&](std::uint16_t vk) {
        // Zero is not a virtual key and has no scan code, so it would fail the check that each
        // collected key has one.
        if (vk != 0) use.virtualKeys.insert(static_cast<std::uint8_t>(vk));
    };
    for (int code = 1; code < CKeyTable::kSlotCount; ++code) {
        CKeyCode* slot = table.Slot(code);
        // A dynamic_cast that does not fit, or that is given null, yields null, so a slot of
        // another class passes through the whole chain and adds nothing.
        if (auto* ascii = dynamic_cast<CAsciiKey*>(slot)) {
            for (char c : {ascii->normalChar, ascii->shiftChar, ascii->symbolChar}) {
                use.characters.insert(static_cast<unsigned char>(c));
            }
        } else if (auto* virt = dynamic_cast<CVirtKey*>(slot)) {
            addVk(virt->virtualKey);
        } else if (auto* num = dynamic_cast<CNumKey*>(slot)) {
            addVk(num->numpadKey);
            addVk(num->otherKey);
        } else if (auto* cursor = dynamic_cast<CCursorKey*>(slot)) {
            addVk(cursor->arrowKey);
            addVk(cursor->symbolKey);
        }
    }
    // Shift, Ctrl, Alt and Caps Lock of the latches and characters, Return,
    // Space and the window key's F24.
    for (std::uint8_t vk : {0x10, 0x11, 0x12, 0x14, 0x0D, 0x20, 0x87}) use.virtualKeys.insert(vk);
    return use;
}

// Names a character in a failure message: 'a' in quotes, 0xE4 as 0xe4, so that control codes and
// bytes above ASCII do not land raw in the output.
std::string Char(unsigned char c) {
    char text[16];
    // Both formats take the same single argument, so the condition needs to choose only between
    // the format strings.
    std::snprintf(text, sizeof text, c >= 0x20 && c < 0x7F ? "'%c'" : "0x%02x", c);
    return text;
}

struct LayoutCase {
    const char* xkbLayout;
    KeyboardLayout table;
};

// Holds two sources for one layout: xkb computes its answers from a keymap, table is the fixed
// layout table they are measured against.
class XkbCrossCheck : public ::testing::TestWithParam<LayoutCase> {
protected:
    void SetUp() override {
        if (!XkbNamesAvailable()) GTEST_SKIP() << "built without libxkbcommon";
        std::string error;
        XkbNames names;
        names.layout = GetParam().xkbLayout;
        xkb = XkbLayoutKeyboard::ForNames(sim.keyboard, names, &error);
        ASSERT_NE(xkb, nullptr) << error;
        // Questions must carry this handle. With the table's own handle they would be passed on to
        // the simulated keyboard, and the keymap would not be tested at all.
        layout = xkb->GetKeyboardLayout(0);
        table = FindKeyboardLayout(GetParam().table);
        ASSERT_NE(table, nullptr);
    }

    sim::SimPlatform sim;
    std::unique_ptr<XkbLayoutKeyboard> xkb;
    KeyboardLayout layout;
    const KeyboardLayoutTable* table = nullptr;
};

TEST_P(XkbCrossCheck, EveryKeyTableCharacterHasTheTablesKeyModifiersAndScanCode) {
    const KeyTableUse use = CollectKeyTableUse();
    // Without a lower bound, an empty collection would let the loop pass with nothing checked.
    ASSERT_GT(use.characters.size(), 60u);
    for (unsigned char c : use.characters) {
        const std::int16_t want = LayoutVkKeyScan(*table, static_cast<char>(c));
        const std::int16_t have = xkb->VkKeyScanEx(static_cast<char>(c), layout);
        // Compared without a sign, so that "no key", -1, appears as 0xffff.
        EXPECT_EQ(static_cast<std::uint16_t>(have), static_cast<std::uint16_t>(want)) << Char(c) << std::hex;
        // The low byte is the virtual key, the high byte its modifiers: '@' on the German layout,
        // Ctrl and Alt with Q, is 0x0651 and leaves 0x51.
        const std::uint32_t vk = static_cast<std::uint16_t>(want) & 0xFF;
        EXPECT_EQ(xkb->MapVirtualKeyEx(vk, kMapvkVkToVsc, layout), LayoutMapVirtualKey(*table, vk, kMapvkVkToVsc))
            << Char(c) << " vk " << std::hex << vk;
    }
}

TEST_P(XkbCrossCheck, EveryKeyTableVirtualKeyHasTheTablesScanCode) {
    const KeyTableUse use = CollectKeyTableUse();
    for (std::uint8_t vk : use.virtualKeys) {
        const std::uint32_t want = LayoutMapVirtualKey(*table, vk, kMapvkVkToVsc);
        // Zero means no scan code. Were it let through, two sides that both lack the key would
        // count as agreeing. The value is widened to unsigned because a uint8_t prints as a
        // character.
        EXPECT_NE(want, 0u) << std::hex << "vk " << unsigned{vk};
        EXPECT_EQ(xkb->MapVirtualKeyEx(vk, kMapvkVkToVsc, layout), want) << std::hex << "vk " << unsigned{vk};
    }
}

// Runs over fixed strings and not the collected set, so the full alphabet, the digits and the four
// whitespace and editing characters are compared whatever the key table assigns.
TEST_P(XkbCrossCheck, DigitsAndLettersAgreeToo) {
    for (const char* text : {"0123456789", "abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", " \t\r\b"}) {
        for (const char* p = text; *p; ++p) {
            EXPECT_EQ(xkb->VkKeyScanEx(*p, layout), LayoutVkKeyScan(*table, *p)) << Char(*p);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, XkbCrossCheck,
                         ::testing::Values(LayoutCase{"us", kLayoutUsEnglish}, LayoutCase{"de", kLayoutGerman}),
                         [](const auto& info) { return std::string(info.param.xkbLayout); });

class XkbLayouts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XkbNamesAvailable()) GTEST_SKIP() << "built without libxkbcommon";
    }
    // Takes the text form of a layout, such as "us(dvorak)". The check is an EXPECT because ASSERT
    // returns without a value, which does not compile in a function that returns one.
    std::unique_ptr<XkbLayoutKeyboard> Make(const std::string& setting) {
        std::string error;
        auto keyboard = XkbLayoutKeyboard::ForNames(sim.keyboard, ParseLayoutSetting(setting), &error);
        EXPECT_NE(keyboard, nullptr) << setting << ": " << error;
        return keyboard;
    }
    // A member of the fixture, so it outlives the keyboards that the tests hold in local variables
    // and that were given its keyboard.
    sim::SimPlatform sim;
};

TEST_F(XkbLayouts, Level3ShiftOnlyWhereTheLayoutHasAThirdLevel) {
    EXPECT_EQ(Make("de")->Level3Key(), KEY_RIGHTALT);
    EXPECT_EQ(Make("fr")->Level3Key(), KEY_RIGHTALT);
    EXPECT_EQ(Make("us")->Level3Key(), 0);
    // The British layout has a third level too, so the answer does not depend on the language.
    EXPECT_EQ(Make("gb")->Level3Key(), KEY_RIGHTALT);
}

// The keys after which the XTest sink waits for the server and the next
// look asks it: those that change the keyboard state, and no others.
TEST_F(XkbLayouts, StateKeysAreTheModifiersLocksAndGroupKeys) {
    // Right Alt is tried on "de", where it is the level-3 shift. 0x2FF is the highest evdev key
    // code; with the offset of 8 it becomes 775, far above the 255 of the X protocol, and must
    // simply answer false.
    const struct {
        const char* setting;
        std::uint16_t code;
        bool changes;
    } cases[] = {
        {"us", KEY_LEFTSHIFT, true}, {"us", KEY_RIGHTSHIFT, true}, {"us", KEY_LEFTCTRL, true},
        {"us", KEY_LEFTALT, true},   {"us", KEY_CAPSLOCK, true},   {"us", KEY_NUMLOCK, true},
        {"de", KEY_RIGHTALT, true},  {"us", KEY_A, false},         {"us", KEY_1, false},
        {"us", KEY_ENTER, false},    {"us", KEY_F9, false},        {"us", KEY_UP, false},
        {"de", KEY_Y, false},        {"us", KEY_KP1, false},       {"us", 0x2FF, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Make(c.setting)->ChangesKeyboardState(c.code), c.changes) << c.setting << " key " << c.code;
    }
    // A group key of the keymap's options.
    XkbNames names = ParseLayoutSetting("us,de");
    // Makes the Menu key, KEY_COMPOSE to evdev, switch groups. Two layouts are given so that there
    // is a group to switch to; the last check shows that the same key changes nothing on plain
    // "us".
    names.options = "grp:menu_toggle";
    std::string error;
    auto twoGroups = XkbLayoutKeyboard::ForNames(sim.keyboard, names, &error);
    ASSERT_NE(twoGroups, nullptr) << error;
    EXPECT_TRUE(twoGroups->ChangesKeyboardState(KEY_COMPOSE));
    EXPECT_FALSE(Make("us")->ChangesKeyboardState(KEY_COMPOSE));
}

// Failure is reported by a null result together with a message that names the layout. The names
// are filled in directly, so the setting parser plays no part.
TEST_F(XkbLayouts, UnknownLayoutIsAnError) {
    std::string error;
    XkbNames names;
    names.layout = "no-such-layout";
    EXPECT_EQ(XkbLayoutKeyboard::ForNames(sim.keyboard, names, &error), nullptr);
    EXPECT_THAT(error, ::testing::HasSubstr("no-such-layout"));
}

TEST_F(XkbLayouts, FrenchLettersAndDigitsFollowTheirKeys) {
    auto fr = Make("fr");
    const KeyboardLayout layout = fr->GetKeyboardLayout(0);
    // AZERTY: 'a' sits where US has Q, and the digits need Shift.
    EXPECT_EQ(fr->VkKeyScanEx('a', layout), 'A');
    // The two letters trade places against us: A is at 0x10 and Q at 0x1E.
    EXPECT_EQ(fr->MapVirtualKeyEx('A', kMapvkVkToVsc, layout), 0x10u);
    EXPECT_EQ(fr->MapVirtualKeyEx('Q', kMapvkVkToVsc, layout), 0x1Eu);
    // The key keeps the digit as its virtual key although the digit is its shifted character.
    EXPECT_EQ(fr->VkKeyScanEx('1', layout), kVkScanShift | '1');
    // AltGr is expressed as Ctrl plus Alt, here with the key of the 0.
    EXPECT_EQ(fr->VkKeyScanEx('@', layout), kVkScanCtrl | kVkScanAlt | '0');
}

// Goes backwards from each virtual key to its scan code and keeps those in the typing block. As no
// scan code may turn up twice and the count must be full, each typing key has exactly one virtual
// key.
TEST_F(XkbLayouts, EveryTypingKeyHasItsOwnVirtualKey) {
    for (const char* setting : {"us", "de", "fr", "gb", "ch", "ru", "us(dvorak)"}) {
        auto keyboard = Make(setting);
        const KeyboardLayout layout = keyboard->GetKeyboardLayout(0);
        std::set<std::uint32_t> scans;
        int named = 0;
        for (int vk = 1; vk < 256; ++vk) {
            const std::uint32_t scan = keyboard->MapVirtualKeyEx(vk, kMapvkVkToVsc, layout);
            // The ranges leave out Backspace, Tab, Enter, Ctrl and left Shift, which lie between
            // the rows; 0x56 is the extra key beside left Shift on ISO keyboards.
            const bool typing = (scan >= 0x02 && scan <= 0x0D) || (scan >= 0x10 && scan <= 0x1B) ||
                                (scan >= 0x1E && scan <= 0x29) || (scan >= 0x2B && scan <= 0x35) || scan == 0x56;
            if (!typing) continue;
            ++named;
            EXPECT_TRUE(scans.insert(scan).second) << setting << " scan " << scan << " named twice";
        }
        // The ranges hold 12 + 12 + 12 + 11 scan codes, and 0x56 makes 48.
        EXPECT_EQ(named, 48) << setting;
    }
}

TEST_F(XkbLayouts, CharactersTheLayoutCannotTypeAreMinusOne) {
    auto us = Make("us");
    const KeyboardLayout layout = us->GetKeyboardLayout(0);
    // Line feed has no key here although carriage return is looked up as Return; 0xE4 is a-umlaut
    // in Latin-1, which plain us lacks.
    for (char c : {'\x01', '\n', '\x1b', '\x7f', static_cast<char>(0xE4)}) {
        EXPECT_EQ(us->VkKeyScanEx(c, layout), kVkScanNone) << Char(static_cast<unsigned char>(c));
    }
}

TEST_F(XkbLayouts, ForeignLayoutHandlesGoToTheOtherKeyboard) {
    auto de = Make("de");
    // The sim's German table answers for its own handle.
    EXPECT_EQ(de->VkKeyScanEx('#', kLayoutGerman), static_cast<std::int16_t>(0xBF));
    // The handles differ though both layouts are German, which is how a question for the table is
    // told from one for the keymap.
    EXPECT_NE(de->GetKeyboardLayout(0), kLayoutGerman);
}

struct SettingCase {
    const char* setting;
    const char* layout;
    const char* variant;
};

class LayoutSetting : public ::testing::TestWithParam<SettingCase> {};

// Variants are matched to layouts by position: "us, de(neo)" gives the layouts "us,de" and the
// variants ",neo", with an empty first entry for us. The blank after the comma is dropped, and an
// empty setting leaves both fields empty.
TEST_P(LayoutSetting, Parses) {
    const XkbNames names = ParseLayoutSetting(GetParam().setting);
    EXPECT_EQ(names.layout, GetParam().layout);
    EXPECT_EQ(names.variant, GetParam().variant);
}

INSTANTIATE_TEST_SUITE_P(Cases, LayoutSetting,
                         ::testing::Values(SettingCase{"de", "de", ""},
                                           SettingCase{"de(nodeadkeys)", "de", "nodeadkeys"},
                                           SettingCase{"us,de", "us,de", ""},
                                           SettingCase{"us, de(neo)", "us,de", ",neo"}, SettingCase{"", "", ""}));

class KeyboardConfig : public ::testing::Test {
protected:
    // The process id in the name keeps parallel runs apart. A second call in the same test uses
    // the same path and replaces the earlier text.
    std::string Write(const std::string& text) {
        path = ::testing::TempDir() + "keyboard-" + std::to_string(::getpid());
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the path is handed out.
        std::ofstream(path) << text;
        return path;
    }
    void TearDown() override {
        // The path is empty when a test wrote no file.
        if (!path.empty()) std::remove(path.c_str());
    }
    std::string path;
};

TEST_F(KeyboardConfig, ReadsTheXkbAssignments) {
    const XkbNames names = ReadKeyboardConfig(
        Write("# KEYBOARD CONFIGURATION FILE\n\nXKBMODEL=\"pc105\"\nXKBLAYOUT=\"de\"\nXKBVARIANT='nodeadkeys'\n"
              "XKBOPTIONS=\"\"\n\nBACKSPACE=\"guess\"\n"));
    // Double and single quotes are both stripped, and the comment, the blank lines and the
    // BACKSPACE entry do not disturb the result.
    EXPECT_EQ(names.model, "pc105");
    EXPECT_EQ(names.layout, "de");
    EXPECT_EQ(names.variant, "nodeadkeys");
    EXPECT_EQ(names.options, "");
}

TEST_F(KeyboardConfig, NoLayoutMeansUs) {
    EXPECT_EQ(ReadKeyboardConfig(Write("XKBMODEL=pc105\nXKBVARIANT=intl\n")).layout, "us");
    // The variant is dropped along with the missing layout: intl must not be joined to the us that
    // was filled in. A file that cannot be read gives the same default.
    EXPECT_EQ(ReadKeyboardConfig(Write("XKBMODEL=pc105\nXKBVARIANT=intl\n")).variant, "");
    EXPECT_EQ(ReadKeyboardConfig("/nonexistent/keyboard").layout, "us");
}

}  // namespace
}  // namespace zel::posix
