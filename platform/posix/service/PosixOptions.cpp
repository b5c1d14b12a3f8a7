#include "platform/posix/service/PosixOptions.h"

#include <string_view>

namespace zel::posix {
namespace {

enum class Option {
    Settings,
    Devices,
    Input,
    Log,
    Control,
    CheckSettings,
    SessionAgent,
    AgentSocket,
    AgentUser,
    AgentBackend,
    Autostart,
};

struct OptionName {
    const char* name;
    Option option;
    bool flag = false;  // takes no value
};
constexpr OptionName kOptions[] = {
    {"--settings", Option::Settings},
    {"--devices", Option::Devices},
    {"--input", Option::Input},
    {"--log", Option::Log},
    {"--control", Option::Control},
    {"--check-settings", Option::CheckSettings},
    {"--session-agent", Option::SessionAgent, true},
    {"--agent-socket", Option::AgentSocket},
    {"--agent-user", Option::AgentUser},
    {"--agent-backend", Option::AgentBackend},
    {"--autostart", Option::Autostart, true},
};

// Session ids and user names as logind and useradd make them.
bool PlainName(const std::string& value) {
    if (value.empty() || value.size() > 32) return false;
    for (const char c : value) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return value[0] != '-';
}

bool Apply(Option option, const std::string& value, DaemonOptions& options, std::string* error) {
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    switch (option) {
        case Option::Settings:
            if (value.empty()) return fail("--settings needs a file name");
            options.settingsPath = value;
            options.settingsGiven = true;
            return true;
        case Option::Devices:
            if (value.empty()) return fail("--devices needs a directory");
            options.devicesDir = value;
            options.devicesGiven = true;
            return true;
        case Option::Input:
            return ParseInputSpec(value, &options.input, error);
        case Option::Log:
            if (value == "journal") {
                options.log = LogTarget::Journal;
            } else if (value == "stderr") {
                options.log = LogTarget::Stderr;
            } else {
                return fail("--log takes journal or stderr, not \"" + value + "\"");
            }
            return true;
        case Option::Control:
            if (value.empty()) return fail("--control needs a socket path");
            options.controlPath = value;
            return true;
        case Option::CheckSettings:
            if (value.empty()) return fail("--check-settings needs a file name");
            options.checkSettingsPath = value;
            return true;
        case Option::SessionAgent:
            options.sessionAgent = true;
            return true;
        case Option::Autostart:
            options.autostart = true;
            return true;
        case Option::AgentSocket:
            if (value.empty()) return fail("--agent-socket needs a socket path");
            options.agentSocketPath = value;
            return true;
        case Option::AgentUser:
            if (!PlainName(value)) return fail("--agent-user takes a user name, not \"" + value + "\"");
            options.agentUser = value;
            return true;
        case Option::AgentBackend:
            if (value != "wayland" && value != "gnome" && value != "kde" && value != "xtest" && value != "uinput") {
                return fail("--agent-backend takes wayland, gnome, kde, xtest or uinput, not \"" + value + "\"");
            }
            options.agentBackend = value;
            return true;
    }
    return false;
}

}  // namespace

std::optional<DaemonOptions> ParseDaemonOptions(int argc, const char* const* argv, std::string* error) {
    DaemonOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--help" || word == "-h") {
            options.help = true;
            continue;
        }
        if (word == "--version") {
            options.version = true;
            continue;
        }
        const std::size_t equals = word.find('=');
        const std::string_view name = word.substr(0, equals);
        const OptionName* known = nullptr;
        for (const auto& entry : kOptions) {
            if (name == entry.name) known = &entry;
        }
        if (known == nullptr) {
            if (error) *error = "unknown argument \"" + std::string(word) + "\"";
            return std::nullopt;
        }
        std::string value;
        if (known->flag) {
            if (equals != std::string_view::npos) {
                if (error) *error = std::string(known->name) + " takes no value";
                return std::nullopt;
            }
        } else if (equals != std::string_view::npos) {
            value = std::string(word.substr(equals + 1));
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            if (error) *error = std::string(known->name) + " needs a value";
            return std::nullopt;
        }
        if (!Apply(known->option, value, options, error)) return std::nullopt;
    }
    if (!options.sessionAgent && (options.autostart || !options.agentBackend.empty())) {
        if (error)
            *error = std::string(options.autostart ? "--autostart" : "--agent-backend") + " goes with --session-agent";
        return std::nullopt;
    }
    return options;
}

std::string DaemonUsage(const char* program) {
    return std::string("usage: ") + program +
           " [--settings FILE] [--devices DIR] [--input xtest|uinput[:LAYOUT]|record:FILE]\n"
           "       [--log journal|stderr] [--control PATH] [--agent-socket PATH] [--agent-user NAME]\n"
           "       " +
           program +
           " --check-settings FILE\n"
           "       " +
           program +
           " --session-agent [--agent-socket PATH] [--agent-backend NAME] [--settings FILE]\n"
           "\n"
           "The pendant service daemon. It runs until SIGTERM, SIGINT or a stop control.\n"
           "A --settings file or --input backend named here that cannot work, or a\n"
           "--devices path that is not a folder, stops the start with one line saying why\n"
           "(exit status 1); without --input, a backend that cannot work gives way to the\n"
           "next.\n"
           "  --settings FILE   settings as a .reg file (default " +
           kDefaultSettingsPath +
           ")\n"
           "  --devices DIR     directory of the pendant device entries (default " +
           kDefaultDevicesDir +
           ")\n"
           "  --input KIND      where key and mouse input goes: xtest (the X server of\n"
           "                    $DISPLAY), uinput or uinput:LAYOUT (virtual keyboard and\n"
           "                    mouse; LAYOUT an XKB layout such as de, default from\n"
           "                    /etc/default/keyboard), or record:FILE to write one line\n"
           "                    per input record (- for stdout). Default: uinput when\n"
           "                    /dev/uinput opens, else xtest when DISPLAY is set, else record:-\n"
           "  --log TARGET      event log to the journal or to standard error\n"
           "                    (default: the journal when started by systemd)\n"
           "  --control PATH    control socket for zelctl (default " +
           kDefaultControlPath +
           ")\n"
           "  --check-settings FILE\n"
           "                    check a settings file without starting the service:\n"
           "                    malformed lines, unknown value names, values of a wrong\n"
           "                    type or out of range, values under a key the service\n"
           "                    does not read; exit 0 when clean, 1 otherwise\n"
           "                    (zelctl check-settings FILE does the same)\n"
           "  --version         the version, and exit\n"
           "  --agent-socket PATH\n"
           "                    where session agents connect (default " +
           kDefaultAgentSocketPath +
           ")\n"
           "  --agent-user NAME where no logind runs: the one user whose session agent\n"
           "                    may type (without it, and without logind, none may)\n"
           "\n"
           "Session agent (run as the desktop user inside a graphical session, normally by\n"
           "the user unit zelservice-agent.service or the session's autostart):\n"
           "  --session-agent   connect to the daemon and type what it forwards, in this\n"
           "                    session, with the session's own means and layout\n"
           "  --agent-backend NAME\n"
           "                    type only through wayland, gnome, kde, xtest or uinput\n"
           "                    (default: the first the session offers)\n"
           "  --autostart       started by the session's autostart entry: do nothing when\n"
           "                    the user unit serves this session\n";
}

// Null and empty both count as unset. The journal is probed only when one of the two is set, and
// an unreachable journal falls back to standard error.
LogTarget DefaultLogTarget(const char* journalStream, const char* invocationId) {
    const bool underSystemd =
        (journalStream != nullptr && *journalStream != '\0') || (invocationId != nullptr && *invocationId != '\0');
    return underSystemd && PosixEventLog::JournalReachable() ? LogTarget::Journal : LogTarget::Stderr;
}

}  // namespace zel::posix
