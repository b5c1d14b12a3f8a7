#include "platform/KeyboardLayouts.h"

#include <initializer_list>
#include <span>

#include "platform/Cp1252.h"
#include "platform/Keyboard.h"

namespace zel {
namespace {

struct CharKey {
    unsigned char character;
    std::uint16_t answer;  // virtual key | modifier bits
};
struct VkScan {
    std::uint8_t vk;
    std::uint8_t scan;
};
struct DeadKey {
    std::uint8_t vk;
    std::uint8_t levels;  // kDead* bits
};

constexpr std::uint16_t S = kVkScanShift;
constexpr std::uint16_t AltGr = kVkScanCtrl | kVkScanAlt;

// Keys whose scan code is the same on both layouts (set 1, make codes).
// clang-format off
constexpr VkScan kCommonScans[] = {
    {0x08, 0x0E}, {0x09, 0x0F}, {0x0C, 0x4C}, {0x0D, 0x1C}, {0x10, 0x2A}, {0x11, 0x1D}, {0x12, 0x38},
    {0x14, 0x3A}, {0x1B, 0x01}, {0x20, 0x39}, {0x21, 0x49}, {0x22, 0x51}, {0x23, 0x4F}, {0x24, 0x47},
    {0x25, 0x4B}, {0x26, 0x48}, {0x27, 0x4D}, {0x28, 0x50}, {0x2C, 0x54}, {0x2D, 0x52}, {0x2E, 0x53},
    // digits 0..9
    {0x30, 0x0B}, {0x31, 0x02}, {0x32, 0x03}, {0x33, 0x04}, {0x34, 0x05}, {0x35, 0x06}, {0x36, 0x07},
    {0x37, 0x08}, {0x38, 0x09}, {0x39, 0x0A},
    // letters A..X (Y and Z differ)
    {'A', 0x1E}, {'B', 0x30}, {'C', 0x2E}, {'D', 0x20}, {'E', 0x12}, {'F', 0x21}, {'G', 0x22},
    {'H', 0x23}, {'I', 0x17}, {'J', 0x24}, {'K', 0x25}, {'L', 0x26}, {'M', 0x32}, {'N', 0x31},
    {'O', 0x18}, {'P', 0x19}, {'Q', 0x10}, {'R', 0x13}, {'S', 0x1F}, {'T', 0x14}, {'U', 0x16},
    {'V', 0x2F}, {'W', 0x11}, {'X', 0x2D},
    // windows and application keys
    {0x5B, 0x5B}, {0x5C, 0x5C}, {0x5D, 0x5D},
    // numeric pad
    {0x60, 0x52}, {0x61, 0x4F}, {0x62, 0x50}, {0x63, 0x51}, {0x64, 0x4B}, {0x65, 0x4C}, {0x66, 0x4D},
    {0x67, 0x47}, {0x68, 0x48}, {0x69, 0x49}, {0x6A, 0x37}, {0x6B, 0x4E}, {0x6D, 0x4A}, {0x6E, 0x53},
    {0x6F, 0x35},
    // F1..F24
    {0x70, 0x3B}, {0x71, 0x3C}, {0x72, 0x3D}, {0x73, 0x3E}, {0x74, 0x3F}, {0x75, 0x40}, {0x76, 0x41},
    {0x77, 0x42}, {0x78, 0x43}, {0x79, 0x44}, {0x7A, 0x57}, {0x7B, 0x58}, {0x7C, 0x64}, {0x7D, 0x65},
    {0x7E, 0x66}, {0x7F, 0x67}, {0x80, 0x68}, {0x81, 0x69}, {0x82, 0x6A}, {0x83, 0x6B}, {0x84, 0x6C},
    {0x85, 0x6D}, {0x86, 0x6E}, {0x87, 0x76},
    // locks and the left/right modifiers
    {0x90, 0x45}, {0x91, 0x46}, {0xA0, 0x2A}, {0xA1, 0x36}, {0xA2, 0x1D}, {0xA3, 0x1D}, {0xA4, 0x38},
    {0xA5, 0x38},
    // comma, period and the key beside the left Shift
    {0xBC, 0x33}, {0xBE, 0x34}, {0xE2, 0x56},
};
// clang-format on

// clang-format off
constexpr VkScan kUsScans[] = {
    {'Y', 0x15}, {'Z', 0x2C}, {0xBA, 0x27}, {0xBB, 0x0D}, {0xBD, 0x0C}, {0xBF, 0x35},
    {0xC0, 0x29}, {0xDB, 0x1A}, {0xDC, 0x2B}, {0xDD, 0x1B}, {0xDE, 0x28},
};
// clang-format on

// German: Y and Z change places, and the OEM keys sit elsewhere.
// clang-format off
constexpr VkScan kGermanScans[] = {
    {'Y', 0x2C}, {'Z', 0x15}, {0xBA, 0x1A}, {0xBB, 0x1B}, {0xBD, 0x35}, {0xBF, 0x2B},
    {0xC0, 0x27}, {0xDB, 0x0C}, {0xDC, 0x29}, {0xDD, 0x0D}, {0xDE, 0x28},
};
// clang-format on

// Characters typed alike on every layout: control keys and space.
constexpr CharKey kControlChars[] = {{'\b', 0x08}, {'\t', 0x09}, {'\r', 0x0D}, {' ', 0x20}};

// The digit row's digits and a few more, alike on the US, German and Russian layouts.
// clang-format off
constexpr CharKey kDigitChars[] = {
    {'0', 0x30}, {'1', 0x31}, {'2', 0x32}, {'3', 0x33}, {'4', 0x34},
    {'5', 0x35}, {'6', 0x36}, {'7', 0x37}, {'8', 0x38}, {'9', 0x39},
    {'!', S | 0x31}, {'%', S | 0x35}, {'-', 0xBD}, {'_', S | 0xBD},
};
// clang-format on

// Alike on the US and German layouts.
constexpr CharKey kLatinChars[] = {{'$', S | 0x34}, {',', 0xBC}, {'.', 0xBE}};

// clang-format off
constexpr CharKey kUsChars[] = {
    {')', S | 0x30}, {'@', S | 0x32}, {'#', S | 0x33}, {'^', S | 0x36}, {'&', S | 0x37},
    {'*', S | 0x38}, {'(', S | 0x39},
    {';', 0xBA}, {':', S | 0xBA}, {'=', 0xBB}, {'+', S | 0xBB}, {'<', S | 0xBC}, {'>', S | 0xBE},
    {'/', 0xBF}, {'?', S | 0xBF}, {'`', 0xC0}, {'~', S | 0xC0}, {'[', 0xDB}, {'{', S | 0xDB},
    {'\\', 0xDC}, {'|', S | 0xDC}, {']', 0xDD}, {'}', S | 0xDD}, {'\'', 0xDE}, {'"', S | 0xDE},
};
// clang-format on

// German characters; those above 0x7F are code page 1252 bytes.
// clang-format off
constexpr CharKey kGermanChars[] = {
    {'=', S | 0x30}, {'"', S | 0x32}, {0xA7 /* section */, S | 0x33}, {'&', S | 0x36},
    {'/', S | 0x37}, {'(', S | 0x38}, {')', S | 0x39},
    {0xB2 /* superscript 2 */, AltGr | 0x32}, {0xB3 /* superscript 3 */, AltGr | 0x33},
    {'{', AltGr | 0x37}, {'[', AltGr | 0x38}, {']', AltGr | 0x39}, {'}', AltGr | 0x30},
    {'@', AltGr | 'Q'}, {0x80 /* euro */, AltGr | 'E'}, {0xB5 /* micro */, AltGr | 'M'},
    {0xDF /* sharp s */, 0xDB}, {'?', S | 0xDB}, {'\\', AltGr | 0xDB},
    {0xB4 /* acute */, 0xDD}, {'`', S | 0xDD},
    {'^', 0xDC}, {0xB0 /* degree */, S | 0xDC},
    {0xFC /* u umlaut */, 0xBA}, {0xDC /* U umlaut */, S | 0xBA},
    {'+', 0xBB}, {'*', S | 0xBB}, {'~', AltGr | 0xBB},
    {0xF6 /* o umlaut */, 0xC0}, {0xD6 /* O umlaut */, S | 0xC0},
    {0xE4 /* a umlaut */, 0xDE}, {0xC4 /* A umlaut */, S | 0xDE},
    {'#', 0xBF}, {'\'', S | 0xBF},
    {'<', 0xE2}, {'>', S | 0xE2}, {'|', AltGr | 0xE2},
    {';', S | 0xBC}, {':', S | 0xBE},
};
// clang-format on

constexpr DeadKey kGermanDead[] = {{0xDC, kDeadPlain}, {0xDD, kDeadPlain | kDeadShift}};
constexpr std::uint8_t kGermanCapsKeys[] = {0xBA, 0xC0, 0xDE};  // the umlauts

// US International: the US keys, with ' " ` ~ ^ on dead keys and more
// letters on AltGr.
// clang-format off
constexpr CharKey kUsInternationalChars[] = {
    {0xE4, AltGr | 'Q'}, {0xE5, AltGr | 'W'}, {0xE9, AltGr | 'E'}, {0xDF, AltGr | 'S'}, {0xFC, AltGr | 'Y'},
    {0xF6, AltGr | 'P'}, {0xF1, AltGr | 'N'}, {0x80, AltGr | '5'}, {0xA1, AltGr | '1'}, {0xBF, AltGr | 0xBF},
    {0xB4, AltGr | 0xDE}, {0xA8, S | AltGr | 0xDE},
};
// clang-format on
// clang-format off
constexpr DeadKey kUsInternationalDead[] = {
    {0xDE, kDeadPlain | kDeadShift}, {0xC0, kDeadPlain | kDeadShift}, {'6', kDeadShift}};

// French (AZERTY): A/Q, Z/W and M move, the digits need Shift, and Caps Lock
// shifts the digit row too.
constexpr VkScan kFrenchScans[] = {
    {'A', 0x10}, {'Z', 0x11}, {'Q', 0x1E}, {'M', 0x27}, {'W', 0x2C}, {'Y', 0x15},
    {0xBC, 0x32}, {0xBE, 0x33}, {0xBF, 0x34}, {0xDF, 0x35}, {0xDE, 0x29}, {0xDB, 0x0C},
    {0xBB, 0x0D}, {0xDD, 0x1A}, {0xBA, 0x1B}, {0xC0, 0x28}, {0xDC, 0x2B},
};
// clang-format on
// clang-format off
constexpr CharKey kFrenchChars[] = {
    {'&', 0x31}, {0xE9, 0x32}, {'"', 0x33}, {'\'', 0x34}, {'(', 0x35}, {'-', 0x36}, {0xE8, 0x37},
    {'_', 0x38}, {0xE7, 0x39}, {0xE0, 0x30}, {')', 0xDB}, {'=', 0xBB},
    {'1', S | 0x31}, {'2', S | 0x32}, {'3', S | 0x33}, {'4', S | 0x34}, {'5', S | 0x35},
    {'6', S | 0x36}, {'7', S | 0x37}, {'8', S | 0x38}, {'9', S | 0x39}, {'0', S | 0x30},
    {0xB0, S | 0xDB}, {'+', S | 0xBB},
    {'~', AltGr | 0x32}, {'#', AltGr | 0x33}, {'{', AltGr | 0x34}, {'[', AltGr | 0x35}, {'|', AltGr | 0x36},
    {'`', AltGr | 0x37}, {'\\', AltGr | 0x38}, {'^', AltGr | 0x39}, {'@', AltGr | 0x30}, {']', AltGr | 0xDB},
    {'}', AltGr | 0xBB}, {0x80, AltGr | 'E'}, {0xA4, AltGr | 0xBA},
    {0xA8, S | 0xDD}, {'$', 0xBA}, {0xA3, S | 0xBA}, {0xF9, 0xC0}, {'%', S | 0xC0}, {'*', 0xDC},
    {0xB5, S | 0xDC}, {0xB2, 0xDE}, {',', 0xBC}, {'?', S | 0xBC}, {';', 0xBE}, {'.', S | 0xBE},
    {':', 0xBF}, {'/', S | 0xBF}, {'!', 0xDF}, {0xA7, S | 0xDF}, {'<', 0xE2}, {'>', S | 0xE2},
};
// clang-format on
constexpr DeadKey kFrenchDead[] = {{0xDD, kDeadPlain | kDeadShift}, {'2', kDeadAltGr}, {'7', kDeadAltGr}};
constexpr std::uint8_t kFrenchCapsKeys[] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

// Russian (JCUKEN): the US keys and virtual keys, Cyrillic letters (outside
// code page 1252, so no Latin letter is typed at all), punctuation moved.
// clang-format off
constexpr CharKey kRussianChars[] = {
    {'"', S | 0x32}, {';', S | 0x34}, {':', S | 0x36}, {'?', S | 0x37}, {'*', S | 0x38},
    {'(', S | 0x39}, {')', S | 0x30}, {'=', 0xBB}, {'+', S | 0xBB}, {'\\', 0xDC}, {'/', S | 0xDC},
    {'.', 0xBF}, {',', S | 0xBF},
};
// clang-format on
constexpr std::uint8_t kRussianCapsKeys[] = {0xBA, 0xBC, 0xBE, 0xC0, 0xDB, 0xDD, 0xDE};

struct LayoutSource {
    KeyboardLayout handle;
    const char* name;
    bool latinLetters;
    std::initializer_list<std::span<const VkScan>> scans;
    std::initializer_list<std::span<const CharKey>> chars;
    std::span<const DeadKey> dead;
    std::span<const std::uint8_t> capsKeys;  // besides the letter keys
};

constexpr KeyboardLayoutTable Build(const LayoutSource& source) {
    KeyboardLayoutTable table{source.handle, source.name, {}, {}, {}, {}};
    table.vkKeyScan.fill(kVkScanNone);
    for (int c = 0; c < 26; ++c) {
        table.capsLockShifts['A' + c] = true;
        if (!source.latinLetters) continue;
        // Letters keep their virtual key; capitals need Shift.
        table.vkKeyScan['a' + c] = static_cast<std::int16_t>('A' + c);
        table.vkKeyScan['A' + c] = static_cast<std::int16_t>(S | ('A' + c));
    }
    for (auto list : source.scans) {
        for (const VkScan& entry : list) table.vkToScan[entry.vk] = entry.scan;
    }
    for (auto list : source.chars) {
        for (const CharKey& entry : list) table.vkKeyScan[entry.character] = static_cast<std::int16_t>(entry.answer);
    }
    for (const DeadKey& entry : source.dead) table.deadLevels[entry.vk] = entry.levels;
    for (std::uint8_t vk : source.capsKeys) table.capsLockShifts[vk] = true;
    return table;
}

// clang-format off
constexpr KeyboardLayoutTable kUs = Build({kLayoutUsEnglish, "US English", true, {kCommonScans, kUsScans},
                                           {kControlChars, kDigitChars, kLatinChars, kUsChars}, {}, {}});
constexpr KeyboardLayoutTable kUsInternational =
    Build({kLayoutUsInternational, "US International", true, {kCommonScans, kUsScans},
           {kControlChars, kDigitChars, kLatinChars, kUsChars, kUsInternationalChars}, kUsInternationalDead, {}});
constexpr KeyboardLayoutTable kGerman =
    Build({kLayoutGerman, "German", true, {kCommonScans, kGermanScans},
           {kControlChars, kDigitChars, kLatinChars, kGermanChars}, kGermanDead, kGermanCapsKeys});
constexpr KeyboardLayoutTable kFrench = Build({kLayoutFrench, "French", true, {kCommonScans, kFrenchScans},
                                               {kControlChars, kFrenchChars}, kFrenchDead, kFrenchCapsKeys});
constexpr KeyboardLayoutTable kRussian = Build({kLayoutRussian, "Russian", false, {kCommonScans, kUsScans},
                                                {kControlChars, kDigitChars, kRussianChars}, {}, kRussianCapsKeys});
// clang-format on

constexpr const KeyboardLayoutTable* kTables[] = {&kUs, &kUsInternational, &kGerman, &kFrench, &kRussian};

// The level of a VkKeyScanExA modifier set: 0 none, 1 Shift, 2 AltGr,
// 3 Shift and AltGr; -1 for sets no level stands for (Ctrl alone).
int LevelOf(std::uint16_t modifiers) {
    const bool altGr = (modifiers & AltGr) == AltGr;
    if ((modifiers & AltGr) != 0 && !altGr) return -1;
    return (altGr ? 2 : 0) + ((modifiers & S) ? 1 : 0);
}

constexpr std::uint16_t kLevelBits[] = {0, S, AltGr, S | AltGr};

}  // namespace

const KeyboardLayoutTable* FindKeyboardLayout(KeyboardLayout layout) {
    for (const KeyboardLayoutTable* table : kTables) {
        if (layout == table->handle) return table;
    }
    return nullptr;
}

std::int32_t LayoutKeyCharacter(const KeyboardLayoutTable& table, std::uint8_t vk, std::uint16_t modifiers,
                                bool capsLock) {
    int level = LevelOf(modifiers);
    if (level < 0) return kKeyTypesNothing;
    if (capsLock && table.capsLockShifts[vk] && level < 2) level ^= 1;
    if (table.deadLevels[vk] & (1u << level)) return kKeyIsDead;
    const auto answer = static_cast<std::int16_t>(kLevelBits[level] | vk);
    for (int c = 1; c < 256; ++c) {
        if (table.vkKeyScan[c] == answer)
            return static_cast<std::int32_t>(Cp1252ToUnicode(static_cast<unsigned char>(c)));
    }
    return kKeyTypesNothing;
}

std::int16_t LayoutVkKeyScan(const KeyboardLayoutTable& table, char character) {
    return table.vkKeyScan[static_cast<unsigned char>(character)];
}

std::uint32_t LayoutMapVirtualKey(const KeyboardLayoutTable& table, std::uint32_t code, std::uint32_t mapType) {
    constexpr std::uint32_t kVkToVsc = 0;
    if (mapType != kVkToVsc || code > 0xFF) return 0;
    return table.vkToScan[code];
}

}  // namespace zel
