// What a GNOME session's layout can type, read from the keymap that the
// seat's wl_keyboard sends, and stand-in keys for the keysyms it lacks.
//
// Mutter types a keysym only when the current layout has a key for it. For
// one it lacks, gnome-shell can be made to add it: the agent keeps a rules
// file of its own in the user's XKB folder (~/.config/xkb/rules/evdev, which
// takes in the system's rules and adds two options of the agent's) and a
// symbols file (~/.config/xkb/symbols/zelservice) that puts up to
// kStandInSlots keysyms on F13..F24. Adding a keysym rewrites the symbols
// file and flips the agent's option in org.gnome.desktop.input-sources
// xkb-options, so gnome-shell compiles the session's keymap again with them;
// the keymap that arrives then tells that it is in place. The user's own
// layouts and options stay as they are; the agent's option is taken out
// when it ends. Plain mutter does not follow those settings: there the
// stand-ins are off and such keysyms are dropped.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/agent/backends/RemoteDesktopInput.h"
#include "platform/posix/desktop/EvdevInput.h"

namespace zel::posix {

class WaylandSession;

inline constexpr std::size_t kStandInSlots = 12;
// The evdev codes of the stand-in keys: F13..F24.
inline constexpr std::uint16_t kFirstStandInKey = 183;

// The names of the agent's XKB files and of its options; the rules file's
// text (it takes in the system's rules, then adds the options).
inline constexpr const char* kStandInSymbolsName = "zelservice";
inline constexpr const char* kStandInOptions[2] = {"zelservice:standin-a", "zelservice:standin-b"};
std::string StandInRulesText();
// The symbols file for these keysyms (0: slot unused).
std::string StandInSymbolsText(const std::array<std::uint32_t, kStandInSlots>& keysyms);

// xkb-options as gsettings prints them ("['compose:ralt']", "@as []"), and back.
std::vector<std::string> ParseStringList(const std::string& text);
std::string FormatStringList(const std::vector<std::string>& items);
// The options with the agent's own taken out, and `ours` (if set) added.
std::vector<std::string> WithStandInOption(const std::vector<std::string>& options, const char* ours);

// Reads and writes org.gnome.desktop.input-sources xkb-options.
class IGnomeOptions {
public:
    virtual ~IGnomeOptions() = default;
    virtual bool Read(std::vector<std::string>* options, std::string* error) = 0;
    virtual bool Write(const std::vector<std::string>& options, std::string* error) = 0;
};
// Through the gsettings program, on the session's bus.
std::unique_ptr<IGnomeOptions> GsettingsOptions();

class GnomeSessionKeysyms final : public ISessionKeysyms {
public:
    // session: the agent's connection to the compositor (its keymap).
    // standIns: whether gnome-shell runs (it applies the options).
    // configHome: $XDG_CONFIG_HOME, else $HOME/.config.
    GnomeSessionKeysyms(WaylandSession& session, std::unique_ptr<IGnomeOptions> options, bool standIns,
                        std::string configHome, DebugLine debug);
    ~GnomeSessionKeysyms() override;

    bool Has(std::uint32_t keysym) override;
    std::uint16_t KeyOf(std::uint32_t keysym) override;
    std::uint32_t Generation() override;
    std::uint16_t KeyFor(std::uint32_t keysym) override;

    // Reads what the compositor sent without blocking and takes a new keymap
    // of the session when one came; false when the connection broke. The
    // agent's loop calls it while key records may come from a timer thread:
    // one lock keeps the two apart.
    bool Dispatch();
    bool StandInsOn() const { return standIns_; }
    // For the agent's first line: "layout of the session's keymap" and how
    // keysyms it lacks are typed.
    std::string Describe() const;

private:
    void Refresh();
    const std::pair<std::uint32_t, std::uint16_t>* Find(std::uint32_t keysym) const;
    bool PrepareFiles(std::string* error);
    bool WaitForKeymapWith(std::uint32_t keysym, std::uint16_t code);
    void TakeKeymap();
    void Off(const std::string& why);

    std::mutex mutex_;
    WaylandSession& session_;
    std::unique_ptr<IGnomeOptions> options_;
    bool standIns_;
    std::string configHome_;
    DebugLine debug_;
    std::uint32_t generation_ = 0;
    bool haveKeymap_ = false;
    // Sorted by keysym: what every layout of the keymap types, each with its
    // key (evdev code) in the first layout.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> keysyms_;
    std::array<std::uint32_t, kStandInSlots> slots_{};
    std::array<std::uint32_t, kStandInSlots> lastUse_{};
    std::uint32_t uses_ = 0;
    int option_ = -1;  // which of the two options is set; -1: none
    bool filesReady_ = false;
};

}  // namespace zel::posix
