/*
 * Turns the daemon's command line into a DaemonOptions, builds the usage text and picks a log
 * target from the environment. ParseDaemonOptions splits each argument into a name and a value,
 * finds the name in kOptions and leaves the value to Apply. The first error ends the parse without
 * a result, so a caller never gets half-read options. A help request or a settings check is only
 * recorded for the caller to act on.
 */
#include "platform/posix/service/PosixOptions.h"

#include <string_view>

namespace zel::posix {
namespace {

enum class Option { Settings, Devices, Input, Log, Control, CheckSettings };

struct OptionName {
    const char* name;
    Option option;
};
// Each entry takes a value and needs its own case in Apply. --help takes none, so
// ParseDaemonOptions matches it before this table is searched.
constexpr OptionName kOptions[] = {
    {"--settings", Option::Settings}, {"--devices", Option::Devices}, {"--input", Option::Input},
    {"--log", Option::Log},           {"--control", Option::Control}, {"--check-settings", Option::CheckSettings},
};

// Stores one value if it passes its check. fail tests error first because a caller may pass null,
// and returns false so that a case can refuse in one statement.
bool Apply(Option option, const std::string& value, DaemonOptions& options, std::string* error) {
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    switch (option) {
        case Option::Settings:
            if (value.empty()) return fail("--settings needs a file name");
            options.settingsPath = value;
            return true;
        case Option::Devices:
            if (value.empty()) return fail("--devices needs a directory");
            options.devicesDir = value;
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
    }
    return false;
}

}  // namespace

std::optional<DaemonOptions> ParseDaemonOptions(int argc, const char* const* argv, std::string* error) {
    // An option given twice is applied twice, so the last value stands.
    DaemonOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--help" || word == "-h") {
            // Parsing goes on after a help request, so a bad argument further along still makes
            // the call fail.
            options.help = true;
            continue;
        }
        const std::size_t equals = word.find('=');
        // Only the first '=' splits: --input=record:a=b gives the name --input and the value
        // record:a=b. Without one, equals is npos and the whole word is the name.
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
        if (equals != std::string_view::npos) {
            value = std::string(word.substr(equals + 1));
        } else if (i + 1 < argc) {
            // The next word is taken whatever it looks like: --settings --log reads --log as the
            // file name. The increment keeps the loop from parsing it again as an option.
            value = argv[++i];
        } else {
            if (error) *error = std::string(known->name) + " needs a value";
            return std::nullopt;
        }
        if (!Apply(known->option, value, options, error)) return std::nullopt;
    }
    return options;
}

std::string DaemonUsage(const char* program) {
    return std::string("usage: ") + program +
           " [--settings FILE] [--devices DIR] [--input xtest|uinput[:LAYOUT]|record:FILE]\n"
           "       [--log journal|stderr] [--control PATH]\n"
           "       " +
           program +
           " --check-settings FILE\n"
           "\n"
           "The pendant service daemon. It runs until SIGTERM, SIGINT or a stop control.\n"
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
           "                    type or out of range; exit 0 when clean, 1 otherwise\n";
}

// Null and empty both count as unset. The journal is probed only when one of the two is set, and
// an unreachable journal falls back to standard error.
LogTarget DefaultLogTarget(const char* journalStream, const char* invocationId) {
    const bool underSystemd =
        (journalStream != nullptr && *journalStream != '\0') || (invocationId != nullptr && *invocationId != '\0');
    return underSystemd && PosixEventLog::JournalReachable() ? LogTarget::Journal : LogTarget::Stderr;
}

}  // namespace zel::posix
