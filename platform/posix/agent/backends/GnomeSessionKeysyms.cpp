// The session keymap's keysyms and the stand-in keys for those it lacks.
#include "platform/posix/agent/backends/GnomeSessionKeysyms.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/posix/agent/WaylandSession.h"

#ifdef ZEL_HAVE_XKBCOMMON
#include <xkbcommon/xkbcommon.h>
#endif

extern char** environ;

namespace zel::posix {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSchema = "org.gnome.desktop.input-sources";
constexpr const char* kKey = "xkb-options";
// The first line of the agent's rules file: a rules file without it is the
// user's own and is left alone.
constexpr const char* kRulesMark = "// zelservice session agent: stand-in keys";
constexpr auto kApplyPatience = std::chrono::milliseconds(3000);
constexpr std::uint32_t kEvdevOffset = 8;

// A program's standard output, or false when it did not exit with 0.
bool Run(const std::vector<std::string>& args, std::string* output, std::string* error) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        *error = args[0] + " cannot be started: " + std::strerror(spawned) + " (package libglib2.0-bin)";
        return false;
    }
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    *error = args[0] + " " + args[1] + " failed (status " + std::to_string(status) + ")";
    return false;
}

class Gsettings final : public IGnomeOptions {
public:
    bool Read(std::vector<std::string>* options, std::string* error) override {
        std::string text;
        if (!Run({"gsettings", "get", kSchema, kKey}, &text, error)) return false;
        *options = ParseStringList(text);
        return true;
    }
    bool Write(const std::vector<std::string>& options, std::string* error) override {
        std::string ignored;
        return Run({"gsettings", "set", kSchema, kKey, FormatStringList(options)}, &ignored, error);
    }
};

bool WriteFile(const fs::path& path, const std::string& text, std::string* error) {
    std::error_code code;
    fs::create_directories(path.parent_path(), code);
    const fs::path temporary = path.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
        if (!out.flush()) {
            *error = "cannot write " + temporary.string();
            return false;
        }
    }
    fs::rename(temporary, path, code);
    if (code) *error = "cannot write " + path.string() + ": " + code.message();
    return !code;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string StandInRulesText() {
    std::string text = std::string(kRulesMark) +
                       " for characters the session's layout lacks.\n"
                       "// The system's rules, and two options that add the agent's keys.\n"
                       "! include %S/evdev\n\n"
                       "! option = symbols\n";
    for (const char* option : kStandInOptions) {
        text += std::string("  ") + option + " = +" + kStandInSymbolsName + "(standin)\n";
    }
    return text;
}

std::string StandInSymbolsText(const std::array<std::uint32_t, kStandInSlots>& keysyms) {
    std::string text =
        "// zelservice session agent: keysyms the session's layout lacks, on F13..F24.\n"
        "partial xkb_symbols \"standin\" {\n";
    for (std::size_t slot = 0; slot < kStandInSlots; ++slot) {
        if (keysyms[slot] == 0) continue;
        char line[128];
        std::snprintf(line, sizeof line,
                      "    key <FK%zu> { type[Group1] = \"ONE_LEVEL\", symbols[Group1] = [ 0x%08x ] };\n", slot + 13,
                      keysyms[slot]);
        text += line;
    }
    return text + "};\n";
}

std::vector<std::string> ParseStringList(const std::string& text) {
    std::vector<std::string> items;
    std::size_t at = 0;
    while ((at = text.find('\'', at)) != std::string::npos) {
        const std::size_t end = text.find('\'', at + 1);
        if (end == std::string::npos) break;
        items.push_back(text.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return items;
}

std::string FormatStringList(const std::vector<std::string>& items) {
    std::string text = "[";
    for (const std::string& item : items) {
        if (text.size() > 1) text += ", ";
        text += "'" + item + "'";
    }
    return text + "]";
}

std::vector<std::string> WithStandInOption(const std::vector<std::string>& options, const char* ours) {
    std::vector<std::string> result;
    for (const std::string& option : options) {
        if (option != kStandInOptions[0] && option != kStandInOptions[1]) result.push_back(option);
    }
    if (ours != nullptr) result.push_back(ours);
    return result;
}

std::unique_ptr<IGnomeOptions> GsettingsOptions() { return std::make_unique<Gsettings>(); }

GnomeSessionKeysyms::GnomeSessionKeysyms(WaylandSession& session, std::unique_ptr<IGnomeOptions> options, bool standIns,
                                         std::string configHome, DebugLine debug)
    : session_(session),
      options_(std::move(options)),
      standIns_(standIns),
      configHome_(std::move(configHome)),
      debug_(std::move(debug)) {
    TakeKeymap();
}

GnomeSessionKeysyms::~GnomeSessionKeysyms() {
    if (option_ < 0) return;
    std::vector<std::string> options;
    std::string error;
    if (options_->Read(&options, &error)) options_->Write(WithStandInOption(options, nullptr), &error);
}

void GnomeSessionKeysyms::Off(const std::string& why) {
    standIns_ = false;
    if (debug_) debug_("input: stand-in keys are off: " + why + "; characters the layout lacks are dropped");
}

std::string GnomeSessionKeysyms::Describe() const {
    return standIns_ ? "characters it lacks on stand-in keys (F13..F24, through gnome-shell's xkb-options)"
                     : "characters it lacks are dropped (stand-in keys need gnome-shell)";
}

void GnomeSessionKeysyms::Refresh() {
    if (session_.KeymapGeneration() != generation_) TakeKeymap();
}

bool GnomeSessionKeysyms::Dispatch() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_.Dispatch()) return false;
    Refresh();
    return true;
}

#ifdef ZEL_HAVE_XKBCOMMON

void GnomeSessionKeysyms::TakeKeymap() {
    generation_ = session_.KeymapGeneration();
    const std::string& text = session_.KeymapText();
    if (text.empty()) return;
    xkb_context* context = xkb_context_new(
        static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (context == nullptr) return;
    xkb_keymap* keymap =
        xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (keymap != nullptr) {
        // A keysym counts when every layout of the keymap has it: the agent
        // cannot always tell which one is active. Its key is the lowest one
        // of the first layout, as the compositor picks it there.
        const xkb_layout_index_t layouts = std::max<xkb_layout_index_t>(1, xkb_keymap_num_layouts(keymap));
        using Entry = std::pair<std::uint32_t, std::uint16_t>;
        std::vector<std::vector<Entry>> perLayout(layouts);
        for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap); ++key) {
            const xkb_layout_index_t keyLayouts = xkb_keymap_num_layouts_for_key(keymap, key);
            if (keyLayouts == 0 || key < kEvdevOffset) continue;
            for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
                const xkb_layout_index_t effective = layout < keyLayouts ? layout : layout % keyLayouts;
                const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, key, effective);
                for (xkb_level_index_t level = 0; level < levels; ++level) {
                    const xkb_keysym_t* syms = nullptr;
                    const int count = xkb_keymap_key_get_syms_by_level(keymap, key, effective, level, &syms);
                    for (int i = 0; i < count; ++i) {
                        perLayout[layout].emplace_back(syms[i], static_cast<std::uint16_t>(key - kEvdevOffset));
                    }
                }
            }
        }
        auto sameKeysym = [](const Entry& a, const Entry& b) { return a.first == b.first; };
        for (auto& list : perLayout) {
            std::sort(list.begin(), list.end());  // by keysym, then the lowest key first
            list.erase(std::unique(list.begin(), list.end(), sameKeysym), list.end());
        }
        std::vector<Entry> common = perLayout[0];
        auto byKeysym = [](const Entry& a, const Entry& b) { return a.first < b.first; };
        for (std::size_t layout = 1; layout < perLayout.size(); ++layout) {
            std::vector<Entry> both;
            std::set_intersection(common.begin(), common.end(), perLayout[layout].begin(), perLayout[layout].end(),
                                  std::back_inserter(both), byKeysym);
            common.swap(both);
        }
        keysyms_.swap(common);
        haveKeymap_ = true;
        xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
}

bool GnomeSessionKeysyms::Has(std::uint32_t keysym) {
    std::lock_guard<std::mutex> lock(mutex_);
    Refresh();
    for (std::size_t slot = 0; slot < kStandInSlots; ++slot) {
        if (slots_[slot] == keysym) lastUse_[slot] = ++uses_;
    }
    // Before the seat's first keymap: the compositor decides.
    if (!haveKeymap_) return true;
    return Find(keysym) != nullptr;
}

const std::pair<std::uint32_t, std::uint16_t>* GnomeSessionKeysyms::Find(std::uint32_t keysym) const {
    auto at = std::lower_bound(keysyms_.begin(), keysyms_.end(), keysym,
                               [](const auto& entry, std::uint32_t value) { return entry.first < value; });
    return at != keysyms_.end() && at->first == keysym ? &*at : nullptr;
}

std::uint16_t GnomeSessionKeysyms::KeyOf(std::uint32_t keysym) {
    std::lock_guard<std::mutex> lock(mutex_);
    Refresh();
    const auto* entry = Find(keysym);
    return entry != nullptr ? entry->second : 0;
}

std::uint32_t GnomeSessionKeysyms::Generation() {
    std::lock_guard<std::mutex> lock(mutex_);
    session_.Dispatch();
    Refresh();
    return generation_;
}

bool GnomeSessionKeysyms::PrepareFiles(std::string* error) {
    const fs::path rules = fs::path(configHome_) / "xkb" / "rules" / "evdev";
    std::error_code code;
    if (fs::exists(rules, code)) {
        const std::string text = ReadFile(rules);
        if (text.rfind(kRulesMark, 0) != 0) {
            *error = rules.string() + " holds the user's own rules (not the agent's)";
            return false;
        }
        if (text == StandInRulesText()) return true;
    }
    return WriteFile(rules, StandInRulesText(), error);
}

std::uint16_t GnomeSessionKeysyms::KeyFor(std::uint32_t keysym) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!standIns_) return 0;
    for (std::size_t slot = 0; slot < kStandInSlots; ++slot) {
        if (slots_[slot] == keysym) {
            lastUse_[slot] = ++uses_;
            return static_cast<std::uint16_t>(kFirstStandInKey + slot);
        }
    }
    std::string error;
    if (!filesReady_) {
        if (!PrepareFiles(&error)) {
            Off(error);
            return 0;
        }
        filesReady_ = true;
    }
    // The slot used longest ago takes the keysym.
    std::size_t slot = 0;
    for (std::size_t i = 1; i < kStandInSlots; ++i) {
        if (lastUse_[i] < lastUse_[slot]) slot = i;
    }
    slots_[slot] = keysym;
    lastUse_[slot] = ++uses_;
    const fs::path symbols = fs::path(configHome_) / "xkb" / "symbols" / kStandInSymbolsName;
    std::vector<std::string> options;
    if (!WriteFile(symbols, StandInSymbolsText(slots_), &error) || !options_->Read(&options, &error)) {
        Off(error);
        return 0;
    }
    option_ = option_ == 0 ? 1 : 0;
    if (!options_->Write(WithStandInOption(options, kStandInOptions[option_]), &error)) {
        Off(error);
        return 0;
    }
    const auto code = static_cast<std::uint16_t>(kFirstStandInKey + slot);
    if (!WaitForKeymapWith(keysym, code)) {
        slots_[slot] = 0;
        if (debug_) {
            debug_(std::string("input: the session's keymap did not take the stand-in key in time (option ") +
                   kStandInOptions[option_] + ", " + std::to_string(session_.KeymapGeneration()) + " keymaps)");
        }
        return 0;
    }
    return code;
}

bool GnomeSessionKeysyms::WaitForKeymapWith(std::uint32_t keysym, std::uint16_t code) {
    const auto deadline = std::chrono::steady_clock::now() + kApplyPatience;
    for (;;) {
        if (session_.KeymapGeneration() != generation_) {
            TakeKeymap();
            xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
            xkb_keymap* keymap =
                context ? xkb_keymap_new_from_string(context, session_.KeymapText().c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                     XKB_KEYMAP_COMPILE_NO_FLAGS)
                        : nullptr;
            const xkb_keysym_t* syms = nullptr;
            const bool there = keymap != nullptr &&
                               xkb_keymap_key_get_syms_by_level(keymap, code + kEvdevOffset, 0, 0, &syms) == 1 &&
                               syms[0] == keysym;
            xkb_keymap_unref(keymap);
            xkb_context_unref(context);
            if (there) return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{session_.Fd(), POLLIN, 0};
        ::poll(&ready, 1, static_cast<int>(std::min<long>(left.count(), 100)));
        if (!session_.Dispatch()) return false;
    }
}

#else

void GnomeSessionKeysyms::TakeKeymap() {}
bool GnomeSessionKeysyms::Has(std::uint32_t) { return true; }
std::uint16_t GnomeSessionKeysyms::KeyOf(std::uint32_t) { return 0; }
std::uint32_t GnomeSessionKeysyms::Generation() { return 0; }
std::uint16_t GnomeSessionKeysyms::KeyFor(std::uint32_t) { return 0; }
bool GnomeSessionKeysyms::PrepareFiles(std::string*) { return false; }
bool GnomeSessionKeysyms::WaitForKeymapWith(std::uint32_t, std::uint16_t) { return false; }

#endif

}  // namespace zel::posix
