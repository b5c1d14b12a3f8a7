/*
 * Turns the short words of a key case into simulated state, dispatched key codes and expected
 * record lines. Setup has to come first: it prepares the simulated keyboard and settings, then
 * builds the mouse part and the key table on them. Run feeds the event words to that table in
 * order and changes the keyboard between keys where a word asks for it. Expected needs none of
 * that state and expands each record word to one line of text for a given layout. A word of no
 * known form is reported as a test failure without stopping the run.
 */
#include "KeyHarness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "common/Params.h"

namespace zel::test {
namespace {

// Both IsLayoutWord and LayoutNamed search this table, so one new entry makes a layout usable in
// setup words and in layout= events.
constexpr std::pair<std::string_view, KeyboardLayout> kLayoutWords[] = {
    {"us", kLayoutUsEnglish}, {"de", kLayoutGerman},  {"intl", kLayoutUsInternational},
    {"fr", kLayoutFrench},    {"ru", kLayoutRussian},
};

bool IsLayoutWord(std::string_view word) {
    for (const auto& entry : kLayoutWords) {
        if (word == entry.first) return true;
    }
    return false;
}

// Virtual key and set-1 scan code on the US and the German layout.
struct KeyName {
    const char* name;
    int vk;
    int usScan;
    int deScan;
};

// The scan code follows the position of a key, so the German column swaps Y and Z: Z is 0x2C on US
// and 0x15 on German. Numpad and navigation keys share scan codes, such as 0x47 for Num7 and Home.
constexpr KeyName kNames[] = {
    {"A", 0x41, 0x1E, 0x1E},       {"B", 0x42, 0x30, 0x30},     {"C", 0x43, 0x2E, 0x2E},
    {"D", 0x44, 0x20, 0x20},       {"E", 0x45, 0x12, 0x12},     {"F", 0x46, 0x21, 0x21},
    {"G", 0x47, 0x22, 0x22},       {"H", 0x48, 0x23, 0x23},     {"I", 0x49, 0x17, 0x17},
    {"J", 0x4A, 0x24, 0x24},       {"K", 0x4B, 0x25, 0x25},     {"L", 0x4C, 0x26, 0x26},
    {"M", 0x4D, 0x32, 0x32},       {"N", 0x4E, 0x31, 0x31},     {"O", 0x4F, 0x18, 0x18},
    {"P", 0x50, 0x19, 0x19},       {"Q", 0x51, 0x10, 0x10},     {"R", 0x52, 0x13, 0x13},
    {"S", 0x53, 0x1F, 0x1F},       {"T", 0x54, 0x14, 0x14},     {"U", 0x55, 0x16, 0x16},
    {"V", 0x56, 0x2F, 0x2F},       {"W", 0x57, 0x11, 0x11},     {"X", 0x58, 0x2D, 0x2D},
    {"Y", 0x59, 0x15, 0x2C},       {"Z", 0x5A, 0x2C, 0x15},     {"1", 0x31, 0x02, 0x02},
    {"2", 0x32, 0x03, 0x03},       {"3", 0x33, 0x04, 0x04},     {"4", 0x34, 0x05, 0x05},
    {"5", 0x35, 0x06, 0x06},       {"6", 0x36, 0x07, 0x07},     {"7", 0x37, 0x08, 0x08},
    {"8", 0x38, 0x09, 0x09},       {"9", 0x39, 0x0A, 0x0A},     {"0", 0x30, 0x0B, 0x0B},
    {"Back", 0x08, 0x0E, 0x0E},    {"Tab", 0x09, 0x0F, 0x0F},   {"Return", 0x0D, 0x1C, 0x1C},
    {"Shift", 0x10, 0x2A, 0x2A},   {"Ctrl", 0x11, 0x1D, 0x1D},  {"Alt", 0x12, 0x38, 0x38},
    {"Caps", 0x14, 0x3A, 0x3A},    {"Esc", 0x1B, 0x01, 0x01},   {"Space", 0x20, 0x39, 0x39},
    {"PgUp", 0x21, 0x49, 0x49},    {"PgDn", 0x22, 0x51, 0x51},  {"End", 0x23, 0x4F, 0x4F},
    {"Home", 0x24, 0x47, 0x47},    {"Left", 0x25, 0x4B, 0x4B},  {"Up", 0x26, 0x48, 0x48},
    {"Right", 0x27, 0x4D, 0x4D},   {"Down", 0x28, 0x50, 0x50},  {"Ins", 0x2D, 0x52, 0x52},
    {"Del", 0x2E, 0x53, 0x53},     {"Num0", 0x60, 0x52, 0x52},  {"Num1", 0x61, 0x4F, 0x4F},
    {"Num2", 0x62, 0x50, 0x50},    {"Num3", 0x63, 0x51, 0x51},  {"Num4", 0x64, 0x4B, 0x4B},
    {"Num5", 0x65, 0x4C, 0x4C},    {"Num6", 0x66, 0x4D, 0x4D},  {"Num7", 0x67, 0x47, 0x47},
    {"Num8", 0x68, 0x48, 0x48},    {"Num9", 0x69, 0x49, 0x49},  {"F2", 0x71, 0x3C, 0x3C},
    {"F3", 0x72, 0x3D, 0x3D},      {"F4", 0x73, 0x3E, 0x3E},    {"F5", 0x74, 0x3F, 0x3F},
    {"F6", 0x75, 0x40, 0x40},      {"F7", 0x76, 0x41, 0x41},    {"F8", 0x77, 0x42, 0x42},
    {"F9", 0x78, 0x43, 0x43},      {"F10", 0x79, 0x44, 0x44},   {"F11", 0x7A, 0x57, 0x57},
    {"F12", 0x7B, 0x58, 0x58},     {"F13", 0x7C, 0x64, 0x64},   {"F14", 0x7D, 0x65, 0x65},
    {"F15", 0x7E, 0x66, 0x66},     {"F16", 0x7F, 0x67, 0x67},   {"F17", 0x80, 0x68, 0x68},
    {"F18", 0x81, 0x69, 0x69},     {"F19", 0x82, 0x6A, 0x6A},   {"F20", 0x83, 0x6B, 0x6B},
    {"F21", 0x84, 0x6C, 0x6C},     {"F22", 0x85, 0x6D, 0x6D},   {"F24", 0x87, 0x76, 0x76},
    {"NumLock", 0x90, 0x45, 0x45}, {"Oem1", 0xBA, 0x27, 0x1A},  {"OemPlus", 0xBB, 0x0D, 0x1B},
    {"Comma", 0xBC, 0x33, 0x33},   {"Minus", 0xBD, 0x0C, 0x35}, {"Period", 0xBE, 0x34, 0x34},
    {"Oem2", 0xBF, 0x35, 0x2B},    {"Oem3", 0xC0, 0x29, 0x27},  {"Oem4", 0xDB, 0x1A, 0x0C},
    {"Oem5", 0xDC, 0x2B, 0x29},    {"Oem6", 0xDD, 0x1B, 0x0D},  {"Oem7", 0xDE, 0x28, 0x28},
    {"Oem102", 0xE2, 0x56, 0x56},
};

std::string KeyLine(int vk, int scan, bool extended, bool pressed) {
    char line[64];
    // A release sets bit 7 of the scan code, so A is 0x1E on the press and 0x9E on the release. A
    // scan code of 0 stays 0 both ways, as the oem words need.
    const int s = pressed ? (scan & 0x7F) : (scan == 0 ? 0 : (scan | 0x80));
    // Bit 0 marks an extended key and bit 1 a release, so -Up.e has flags 3.
    const int flags = (extended ? 1 : 0) | (pressed ? 0 : 2);
    std::snprintf(line, sizeof line, "key vk=0x%02x scan=0x%04x flags=0x%04x", vk, s, flags);
    return line;
}

std::string MouseLine(int dx, int dy, int flags) {
    char line[64];
    std::snprintf(line, sizeof line, "mouse dx=%d dy=%d data=0 flags=0x%04x", dx, dy, flags);
    return line;
}

int Hex(std::string_view text) { return static_cast<int>(std::strtol(std::string(text).c_str(), nullptr, 16)); }

std::string RecordLine(const std::string& word, KeyboardLayout layout) {
    static const std::map<std::string, int> kMouse = {
        {"left+", 0x0002},  {"left-", 0x0004},   {"right+", 0x0008},
        {"right-", 0x0010}, {"middle+", 0x0020}, {"middle-", 0x0040},
    };
    if (auto found = kMouse.find(word); found != kMouse.end()) return MouseLine(0, 0, found->second);
    if (word.rfind("move:", 0) == 0) {
        int dx = 0, dy = 0;
        std::sscanf(word.c_str() + 5, "%d,%d", &dx, &dy);
        return MouseLine(dx, dy, 0x0001);
    }
    if (word.size() < 2 || (word[0] != '+' && word[0] != '-')) {
        ADD_FAILURE() << "bad record word " << word;
        return word;
    }
    const bool pressed = word[0] == '+';
    std::string name = word.substr(1);
    bool extended = false;
    if (name.size() > 2 && name.compare(name.size() - 2, 2, ".e") == 0) {
        extended = true;
        name.resize(name.size() - 2);
    }
    // The match is case-sensitive: oem92 is virtual key 0x92 without a scan code, while Oem7 goes
    // on to the name table below.
    if (name.rfind("oem", 0) == 0) return KeyLine(Hex(name.substr(3)), 0, extended, pressed);
    if (name.rfind("chr", 0) == 0) {
        // A character record carries its code in the scan field and has no virtual key. The
        // release differs in the flags alone, 6 instead of 4, and the scan field gets no release
        // bit: chr41 keeps 0x0041.
        char line[64];
        std::snprintf(line, sizeof line, "key vk=0x00 scan=0x%04x flags=0x%04x", Hex(name.substr(3)),
                      pressed ? 0x0004 : 0x0006);
        return line;
    }
    if (name.rfind("vk", 0) == 0) {
        // The form is virtual key, slash, scan code, both in hex: +vk41/1E gives the same line as
        // +A.
        const auto slash = name.find('/');
        return KeyLine(Hex(name.substr(2, slash - 2)), Hex(name.substr(slash + 1)), extended, pressed);
    }
    for (const KeyName& key : kNames) {
        if (name != key.name) continue;
        if (layout == kLayoutGerman) return KeyLine(key.vk, key.deScan, extended, pressed);
        if (layout == kLayoutUsEnglish) return KeyLine(key.vk, key.usScan, extended, pressed);
        const KeyboardLayoutTable* table = FindKeyboardLayout(layout);
        // US and German scan codes come from the columns above and so check the key code against
        // separate numbers. For the other layouts the layout table itself supplies the scan code,
        // or 0 if no table is found.
        const int scan = table ? static_cast<int>(LayoutMapVirtualKey(*table, key.vk, 0)) : 0;
        return KeyLine(key.vk, scan, extended, pressed);
    }
    ADD_FAILURE() << "unknown key name " << name;
    return word;
}

}  // namespace

std::vector<std::string> Words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ') ++j;
        // Spaces at the end leave i equal to j and add no word. An empty string gives an empty
        // list, which is how a case expects no records.
        if (j > i) words.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return words;
}

KeyHarness::KeyHarness() { sim.settings.CreateKey(kParameterKeyPath); }

KeyboardLayout KeyHarness::LayoutNamed(std::string_view name) {
    for (const auto& [word, layout] : kLayoutWords) {
        if (name == word) return layout;
    }
    ADD_FAILURE() << "unknown layout " << name;
    return kLayoutUsEnglish;
}

void KeyHarness::SetLayout(std::string_view name) {
    layout_ = LayoutNamed(name);
    sim.keyboard.SetDefaultLayout(layout_);
}

void KeyHarness::Setup(std::string_view setup) {
    bool mouseOn = false;
    for (const std::string& word : Words(setup)) {
        if (IsLayoutWord(word)) {
            SetLayout(word);
        } else if (word == "shift") {
            sim.keyboard.SetShiftDown(true);
        } else if (word == "caps") {
            sim.keyboard.SetCapsLock(true);
        } else if (word == "numlock") {
            sim.keyboard.SetNumLock(true);
        } else if (word == "mouse" || word == "mouse-on") {
            sim.settings.SetDword(kParameterKeyPath, "ZELMouse", 1);
            mouseOn = mouseOn || word == "mouse-on";
        } else if (auto eq = word.find('='); eq != std::string::npos) {
            sim.settings.SetDword(kParameterKeyPath, word.substr(0, eq),
                                  static_cast<std::uint32_t>(std::stol(word.substr(eq + 1))));
        } else {
            ADD_FAILURE() << "bad setup word " << word;
        }
    }
    // The order matters: the mouse part is built from the settings, so the words above must have
    // written them already, and the table is built with the mouse part. The toggle waits until
    // here because there is nothing to switch earlier, and it runs once even if mouse-on is
    // repeated.
    mouse.emplace(sim.settings);
    if (mouseOn) mouse->ToggleMouseMode();
    table.emplace(sim.platform, *mouse);
}

void KeyHarness::Run(std::string_view events) {
    for (const std::string& word : Words(events)) {
        if (word[0] == '+' || word[0] == '-') {
            const int code = std::stoi(word.substr(1));
            // The low seven bits hold the key code and bit 7 marks a release: +63 dispatches 0x3F
            // and -63 dispatches 0xBF.
            table->Dispatch(static_cast<std::uint8_t>(code | (word[0] == '-' ? 0x80 : 0)));
        } else if (word.rfind("0x", 0) == 0) {
            // A 0x word passes its byte on unchanged, release bit included.
            table->Dispatch(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
        } else if (word == "numlock=0" || word == "numlock=1") {
            sim.keyboard.SetNumLock(word.back() == '1');
        } else if (word == "shift=0" || word == "shift=1") {
            sim.keyboard.SetShiftDown(word.back() == '1');
        } else if (word == "caps=0" || word == "caps=1") {
            sim.keyboard.SetCapsLock(word.back() == '1');
        } else if (word.rfind("layout=", 0) == 0) {
            SetLayout(word.substr(7));
        } else {
            ADD_FAILURE() << "bad event word " << word;
        }
    }
}

// The caller passes the layout because a layout= event may change the harness's own during Run.
// RunKeyCase takes it after Setup and before Run, so every expected word uses the starting layout.
std::vector<std::string> KeyHarness::Expected(std::string_view records, KeyboardLayout layout) {
    std::vector<std::string> lines;
    for (const std::string& word : Words(records)) lines.push_back(RecordLine(word, layout));
    return lines;
}

}  // namespace zel::test
