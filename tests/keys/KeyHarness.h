// A small language for key translation cases, so that a case reads as the
// behaviour: a context, the key events, the records expected.
//
// Setup words: "us" / "de" / "intl" / "fr" / "ru" (the foreground layout), "shift" (Shift down),
// "caps", "numlock", "mouse" (ZELMouse = 1), "mouse-on" (allowed and switched
// on), "Name=N" (any DWORD setting, e.g. "MouseSpeed1=3").
// Event words: "+57" / "-57" (press / release of code 57), "0xDA" (a key
// code byte as it stands), and context changes while keys are held: "numlock=0", "shift=1", "caps=1", "layout=de".
// Record words: "+A" / "-A" (key press / release with the layout's scan
// code), "+Home.e" (extended), "+oem95" (OEM key, scan code 0),
// "+vk5A/15" (virtual key and scan code given), "+chr61" (a character record,
// KEYEVENTF_UNICODE, UTF-16 code in hex), "left+", "left-", "right+",
// "right-", "middle+", "middle-", "move:-3,0".
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "keys/KeyTable.h"
#include "keys/MouseSettings.h"
#include "platform/KeyboardLayouts.h"
#include "platform/sim/SimPlatform.h"

namespace zel {

// A latch state in a test's message, by its number.
inline void PrintTo(LatchState state, std::ostream* out) { *out << "LatchState " << static_cast<int>(state); }

}  // namespace zel

namespace zel::test {

std::vector<std::string> Words(std::string_view text);

class KeyHarness {
public:
    KeyHarness();

    // Applies the setup words, then builds the mouse settings and the table.
    void Setup(std::string_view setup);
    // Runs the event words through the table's Dispatch.
    void Run(std::string_view events);
    // Record lines delivered so far.
    std::vector<std::string> Lines() const { return sim.input.Lines(); }
    // Record words turned into record lines, scan codes from `layout`.
    static std::vector<std::string> Expected(std::string_view records, KeyboardLayout layout);
    KeyboardLayout Layout() const { return layout_; }
    CLatches& Latches() { return table->Latches(); }
    // The layout a setup word names.
    static KeyboardLayout LayoutNamed(std::string_view name);

    sim::SimPlatform sim;
    std::optional<CMouseSettings> mouse;
    std::optional<CKeyTable> table;

private:
    void SetLayout(std::string_view name);
    KeyboardLayout layout_ = kLayoutUsEnglish;
};

}  // namespace zel::test
