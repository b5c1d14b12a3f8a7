/*
 * Turns argv into a checked Command and builds the texts zelctl prints, so that the platform tools
 * share one set of verbs, checks and messages. ToolMain parses first, answers help, version and a
 * bad command line itself, and hands any other command to the platform's run function, whose
 * return value becomes its own. ParseCommandLine and Usage both walk kVerbs and both ask Offered,
 * so the help lists just the verbs the parser accepts under the same Dialect. Nothing is kept
 * between calls: the tables are constant, and functions such as FormatStatus and
 * ServiceAccessForControl work from their arguments alone.
 */
#include "tools/zelctl/ZelctlCommands.h"

#include <cstdio>
#include <map>
#include <vector>

#include "common/Version.h"

namespace zel::zelctl {
namespace {

// The verbs and the control each sends.
enum class Argument { None, Code, Level, PowerEvent, OptionalExe, SettingsFile, RawFlag, NameValue };

// Where a verb is offered; elsewhere it is refused with its note.
enum class Where { Both, Linux, Windows };

// One row of the command table. The argument kind selects the case in ParseCommandLine that checks
// the words after the verb and the placeholder that Usage prints, so a new kind needs a case in
// both.
struct Verb {
    const char* name;
    Action action;
    // Actions that send no fixed code have 0 here; for the control verb the 0 is replaced by the
    // CODE given.
    std::uint32_t control;  // the code, or the base a level is added to
    Argument argument;
    Where where;
    const char* help;
    // May be null only where the verb is offered everywhere: the parser makes a std::string of it
    // when Offered says no, and that must not be given a null pointer.
    const char* elsewhere;  // why it is not offered on the other system, and what to do there
};

// Usage prints the rows in this order. Each name may appear once only, because the parser does not
// stop at the first match and a later row would replace an earlier one.
constexpr Verb kVerbs[] = {
    {"status", Action::Status, 0, Argument::RawFlag, Where::Both,
     "the service's state, process, settings, input, drivers, peer and keys", nullptr},
    {"stop", Action::Stop, kServiceControlStop, Argument::None, Where::Both, "stop the service and wait until it has",
     nullptr},
    {"control", Action::Control, 0, Argument::Code, Where::Both, "send any control CODE and print the answer", nullptr},
    {"contrast", Action::Control, kControlContrastBase, Argument::Level, Where::Both,
     "pendant display contrast N, 0..15", nullptr},
    {"brightness", Action::Control, kControlBrightnessBase, Argument::Level, Where::Both,
     "pendant display brightness N, 0..15", nullptr},
    {"keyswitch", Action::Control, kControlKeySwitch, Argument::None, Where::Both, "report the key switch again",
     nullptr},
    {"reload", Action::Control, kServiceControlParamChange, Argument::None, Where::Linux,
     "re-read the settings file and print what changed",
     "reload is Linux only: ZelService reads the registry when it starts (net stop ZelService, then net start "
     "ZelService)"},
    {"power", Action::Control, kServiceControlPowerEvent, Argument::PowerEvent, Where::Both,
     "power event: resume or suspend", nullptr},
    {"settings", Action::Settings, 0, Argument::None, Where::Both, "every setting in force and where it comes from",
     nullptr},
    {"monitor", Action::Monitor, 0, Argument::None, Where::Both,
     "print frames, key events, input records and events as they happen, until interrupted", nullptr},
    {"check-settings", Action::CheckSettings, 0, Argument::SettingsFile, Where::Both,
     "check the settings without starting the service", nullptr},
    {"set", Action::Set, 0, Argument::NameValue, Where::Both,
     "set one value: decimal, 0x hex or a.b.c.d, checked as check-settings does", nullptr},
    {"install", Action::Install, 0, Argument::OptionalExe, Where::Windows, "install the service (EXE: ZelService.exe)",
     "install is Windows only: on Linux the package installs the service (sudo apt install ./zelservice_*.deb)"},
    {"uninstall", Action::Uninstall, 0, Argument::None, Where::Windows, "remove the service",
     "uninstall is Windows only: on Linux remove the package (sudo apt remove zelservice)"},
};

// The dialect names no platform, so its two flags stand in for one: controlSocket means the Linux
// verbs are offered, serviceInstall the Windows ones.
bool Offered(const Verb& verb, const Dialect& dialect) {
    switch (verb.where) {
        case Where::Linux:
            return dialect.controlSocket;
        case Where::Windows:
            return dialect.serviceInstall;
        case Where::Both:
            break;
    }
    return true;
}

// Maps the word after the power verb to the event type that travels beside the control code.
struct PowerEventName {
    const char* name;
    std::uint32_t eventType;
};
constexpr PowerEventName kPowerEvents[] = {
    {"resume", kPbtApmResumeAutomaticEvent},
    {"suspend", kPbtApmSuspendEvent},
};

struct Refusal {
    std::uint32_t error;
    const char* text;
};
// Error numbers are those of the Windows service manager. A number without a row gives nullptr
// from RefusalText, so callers need a message that works without this text.
constexpr Refusal kRefusals[] = {
    {5, "access denied: this command needs a command prompt run as administrator"},
    {87, "not a valid control code"},
    {1052, "the service does not accept this control"},
    {1061, "the service cannot accept controls in its current state"},
    {1062, "the service is not running"},
};

// Control codes in ranges and the access each needs; codes in no row are
// refused by the service manager whatever the access, so they ask for the
// least (interrogate) and the caller sees that refusal, not error 5.
struct ControlAccess {
    std::uint32_t first;
    std::uint32_t last;
    std::uint32_t access;
};

// Both ends of a range are included and the ranges do not overlap, so the order of the rows does
// not matter. Code 5 and codes 11 to 127 are in no row and get the fallback in
// ServiceAccessForControl.
constexpr ControlAccess kControlAccess[] = {
    {1, 1, kServiceStop},            // stop
    {2, 3, kServicePauseContinue},   // pause, continue
    {4, 4, kServiceInterrogate},     // interrogate
    {6, 10, kServicePauseContinue},  // parameter change, network binding
    {128, 255, kServiceUserDefinedControl},
};

// A service name for --depend: what the service manager takes as a key name.
bool IsServiceName(const std::string& name) {
    constexpr std::size_t kMaxServiceName = 256;
    // A name of exactly 256 characters still passes. The separators are refused anywhere in the
    // name, not just at its ends.
    return !name.empty() && name.size() <= kMaxServiceName && name.find_first_of("/\\,") == std::string::npos;
}

// Keeps the two level ranges apart: contrast 15 is 0xA0 + 15 = 0xAF, and one more would be 0xB0,
// which is brightness 0.
constexpr std::uint32_t kMaxLevel = 15;
constexpr std::uint32_t kMaxTimeoutSeconds = 3600;

}  // namespace

// Works in two passes: the loop takes out the options and collects the other words, then the first
// word picks the verb and the rest are checked as its arguments. Options may therefore stand
// before, between or after the words. Whether an option fits the verb can be judged only at the
// end, once both are known.
std::optional<Command> ParseCommandLine(int argc, const char* const* argv, const Dialect& dialect, std::string* error) {
    // Returns nullopt itself so that each check can leave with one statement. The caller may pass
    // a null error when it does not want the reason.
    auto fail = [&](std::string why) -> std::optional<Command> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    Command command;
    command.controlPath = dialect.defaultControlPath;
    // Views into argv, valid while argv is. What the Command keeps is copied into its own strings,
    // so the Command does not depend on argv.
    std::vector<std::string_view> words;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        // Returns at once, so nothing after this word is checked and no verb is needed: "bogus
        // --help" shows the help. An unknown option before it has already failed, so "--bogus
        // --help" does not.
        if (word == "--help" || word == "-h" || word == "help" || word == "/?") {
            command.action = Action::Help;
            return command;
        }
        if (word == "--version") {
            command.action = Action::Version;
            return command;
        }
        if (word == "--raw") {
            command.raw = true;
            continue;
        }
        // Only words that begin with two dashes are options. A word such as "-5" is kept as an
        // argument, and the verb's own check decides about it.
        if (word.size() < 2 || word[0] != '-' || word[1] != '-') {
            words.push_back(word);
            continue;
        }
        // Without an equals sign find gives npos, and substr then takes the whole word.
        // "--timeout=30" gives the name "--timeout" here and the value "30" below.
        const std::size_t equals = word.find('=');
        const std::string_view name = word.substr(0, equals);
        std::string value;
        // An option of the other platform is reported as unknown here, before its value is looked
        // at.
        if (name != "--timeout" && !(name == "--control" && dialect.controlSocket) &&
            !(name == "--settings" && dialect.controlSocket) && !(name == "--depend" && dialect.serviceInstall)) {
            return fail("unknown option \"" + std::string(word) + "\"");
        }
        if (equals != std::string_view::npos) {
            value = std::string(word.substr(equals + 1));
        } else if (i + 1 < argc) {
            // Takes the next argument whatever it looks like and steps over it, so "--control
            // --help" sets the socket path to "--help" and shows no help.
            value = argv[++i];
        } else {
            return fail(std::string(name) + " needs a value");
        }
        if (name == "--settings") {
            if (value.empty()) return fail("--settings needs a file");
            command.settingsPath = value;
        } else if (name == "--control") {
            if (value.empty()) return fail("--control needs a socket path");
            command.controlPath = value;
        } else if (name == "--depend") {
            if (!IsServiceName(value)) return fail("--depend takes a service name, not \"" + value + "\"");
            // Repeated --depend options add up in the order given, while for the other options
            // with a value the last one wins.
            command.dependencies.push_back(value);
        } else {
            auto seconds = ParseControlNumber(value);
            // Zero is refused because ControlSocketClient::ReadLine takes a timeout of 0 to mean
            // no limit. The upper bound also keeps the product below in range: 3600 * 1000 =
            // 3600000 fits easily in 32 bits.
            if (!seconds || *seconds == 0 || *seconds > kMaxTimeoutSeconds) {
                return fail("--timeout takes a number of seconds from 1 to 3600, not \"" + value + "\"");
            }
            command.timeoutMs = *seconds * 1000;
        }
    }
    if (words.empty()) return fail("no command given");

    const Verb* verb = nullptr;
    for (const auto& entry : kVerbs) {
        // The comparison is exact, so "Stop" is not "stop".
        if (words[0] != entry.name) continue;
        if (!Offered(entry, dialect)) return fail(entry.elsewhere);
        verb = &entry;
    }
    if (verb == nullptr) return fail("unknown command \"" + std::string(words[0]) + "\"");
    command.verb = verb->name;
    command.action = verb->action;
    // A starting value: the Code case replaces it and the Level case adds to it.
    command.control = verb->control;
    const std::size_t given = words.size() - 1;
    const std::string usage = std::string(verb->name);
    switch (verb->argument) {
        case Argument::None:
            if (given != 0) return fail(usage + " takes no argument");
            break;
        case Argument::Code: {
            if (given != 1) return fail("usage: control CODE (decimal or 0x hexadecimal)");
            // Only the number's form is checked, not whether a service could accept it. 0x200
            // passes, for example, and ServiceAccessForControl then gives it the fallback access.
            auto code = ParseControlNumber(words[1]);
            if (!code) return fail("control code \"" + std::string(words[1]) + "\" is not a 32-bit number");
            command.control = *code;
            break;
        }
        case Argument::Level: {
            if (given != 1) return fail("usage: " + usage + " N (0 to 15)");
            auto level = ParseControlNumber(words[1]);
            if (!level || *level > kMaxLevel) {
                return fail(usage + " level \"" + std::string(words[1]) + "\" is not a number from 0 to 15");
            }
            // The control still holds the base from the table, so "contrast 7" gives 0xA0 + 7 =
            // 0xA7 and "brightness 7" gives 0xB7.
            command.control += *level;
            break;
        }
        case Argument::PowerEvent: {
            if (given != 1) return fail("usage: power resume|suspend");
            const PowerEventName* event = nullptr;
            for (const auto& entry : kPowerEvents) {
                if (words[1] == entry.name) event = &entry;
            }
            if (event == nullptr) return fail("power takes resume or suspend, not \"" + std::string(words[1]) + "\"");
            // The control code stays the one from the table; resume and suspend differ only in
            // this field.
            command.eventType = event->eventType;
            break;
        }
        case Argument::OptionalExe:
            if (given > 1) return fail("usage: install [EXE]");
            if (given == 1) command.exePath = std::string(words[1]);
            break;
        case Argument::SettingsFile:
            // Without a control socket the check reads the registry, so no file is accepted and
            // settingsPath is left alone.
            if (!dialect.controlSocket) {
                if (given != 0) return fail("check-settings takes no argument: it checks the registry");
                break;
            }
            if (given > 1) return fail("usage: check-settings [FILE]");
            // A FILE argument replaces a path given with --settings. The default is filled in only
            // when neither was given, so this order matters.
            if (given == 1) command.settingsPath = std::string(words[1]);
            if (command.settingsPath.empty()) command.settingsPath = dialect.defaultSettingsPath;  // nor --settings
            break;
        case Argument::RawFlag:
            if (given != 0) return fail(usage + " takes no argument (--raw for the one line scripts read)");
            break;
        case Argument::NameValue:
            if (given != 2) return fail("usage: set NAME VALUE (zelctl settings lists the names)");
            command.settingName = std::string(words[1]);
            command.settingValue = std::string(words[2]);
            // Filled in only when empty, so that a path from --settings is kept.
            if (command.settingsPath.empty()) command.settingsPath = dialect.defaultSettingsPath;
            break;
    }
    // These three checks come after the switch because the option loop may meet an option before
    // the verb. Without them a misplaced option would be dropped silently.
    if (!command.dependencies.empty() && command.action != Action::Install) {
        return fail("--depend is an option of install");
    }
    if (command.raw && verb->argument != Argument::RawFlag) return fail("--raw is an option of status");
    // The default path was filled in above only for these two actions, so with any other action a
    // path here can only have come from --settings.
    if (!command.settingsPath.empty() && command.action != Action::Set && command.action != Action::CheckSettings) {
        return fail("--settings is an option of set");
    }
    return command;
}

// Every result includes the right to query the status. Contrast 7 is 0xA7 = 167, falls in the row
// 128 to 255 and gives 0x0100 | 0x0004 = 0x0104; code 5 matches no row and gives 0x0080 | 0x0004 =
// 0x0084.
std::uint32_t ServiceAccessForControl(std::uint32_t control) {
    for (const ControlAccess& row : kControlAccess) {
        if (control >= row.first && control <= row.last) return row.access | kServiceQueryStatus;
    }
    return kServiceInterrogate | kServiceQueryStatus;
}

// Builds the command list from kVerbs, so a new row appears in the help without a change here. The
// option texts are written out by hand and must be kept in step with the options ParseCommandLine
// accepts.
std::string Usage(const char* program, const Dialect& dialect) {
    std::string text = std::string("usage: ") + program + " [OPTIONS] COMMAND\n\nCommands:\n";
    for (const auto& verb : kVerbs) {
        if (!Offered(verb, dialect)) continue;
        std::string shown = verb.name;
        switch (verb.argument) {
            case Argument::Code:
                shown += " CODE";
                break;
            case Argument::Level:
                shown += " N";
                break;
            case Argument::PowerEvent:
                shown += " resume|suspend";
                break;
            case Argument::OptionalExe:
                shown += " [EXE]";
                break;
            case Argument::SettingsFile:
                // On the other platform the parser refuses an argument here, so none is shown.
                if (dialect.controlSocket) shown += " [FILE]";
                break;
            case Argument::RawFlag:
                shown += " [--raw]";
                break;
            case Argument::NameValue:
                shown += " NAME VALUE";
                break;
            case Argument::None:
                break;
        }
        // snprintf cuts a longer line and would lose its newline. With the name column at 24
        // characters, the help text has room for 131: 2 + 24 + 1 + 131 + 1 = 159, plus the ending
        // null.
        char line[160];
        std::snprintf(line, sizeof line, "  %-24s %s\n", shown.c_str(), verb.help);
        text += line;
    }
    text += "\nOptions:\n";
    if (dialect.controlSocket) {
        text +=
            "  --control PATH           the service's control socket (default " + dialect.defaultControlPath + ")\n";
        text += "  --settings FILE          set, check-settings: the settings file (default " +
                dialect.defaultSettingsPath + ")\n";
    }
    if (dialect.serviceInstall) {
        text +=
            "  --depend SERVICE         install: start only after this service (a pendant\n"
            "                           driver's); may be given more than once. Without it\n"
            "                           the service starts delayed after the automatic ones.\n";
    }
    text +=
        "  --timeout SECONDS        how long to wait for the service (default 10)\n"
        "  --raw                    status: only the service status line, for scripts\n"
        "  --help, /?               this text\n"
        "  --version                the version of zelctl\n";
    if (dialect.controlSocket) {
        text += "\ncheck-settings reads FILE (default " + dialect.defaultSettingsPath +
                "), as zelservice\n--check-settings does.";
    } else {
        text += "\ncheck-settings reads the service's values in the registry.";
    }
    text +=
        "\nA control prints the service's answer: 0, or for example 120 for a code it does\n"
        "not implement. Exit status: 0 done (stop of a service that is not running too),\n"
        "1 the service could not be reached, refused the control or did not stop in time,\n"
        "or check-settings found problems, 2 a bad command line, 3 status: the service\n"
        "is not running.\n";
    return text;
}

const char* StateName(std::uint32_t state) {
    const char* name = ServiceStateName(state);
    return name != nullptr ? name : "UNKNOWN";
}

// Scripts read this line, so the names and order of its fields are part of the tool's interface.
// The part after the state is at most 114 characters, which leaves 45 of the buffer for the state
// name.
std::string FormatStatus(const ServiceStatus& status) {
    char line[160];
    std::snprintf(line, sizeof line, "%s type=0x%08x accepted=0x%08x exit=%u specific=%u checkpoint=%u waithint=%u",
                  StateName(status.dwCurrentState), unsigned{status.dwServiceType}, unsigned{status.dwControlsAccepted},
                  unsigned{status.dwWin32ExitCode}, unsigned{status.dwServiceSpecificExitCode},
                  unsigned{status.dwCheckPoint}, unsigned{status.dwWaitHint});
    return line;
}

std::string DescribeStatus(const ServiceStatus& status) {
    std::string state = StateName(status.dwCurrentState);
    // Turns START_PENDING into "start pending". The letters are converted by hand for ASCII only,
    // so the locale has no effect.
    for (char& c : state) c = c == '_' ? ' ' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string text = "state: " + state + "\n";
    // Depends on the code alone, not on the state. The service-specific code is printed only
    // together with a nonzero exit code.
    if (status.dwWin32ExitCode != 0) {
        text += "exit code: " + std::to_string(status.dwWin32ExitCode) + ", service-specific " +
                std::to_string(status.dwServiceSpecificExitCode) + "\n";
    }
    return text;
}

namespace {

// The lines of `zelctl settings` ("NAME = VALUE  from FILE", "NAME = VALUE
// default ...") by NAME, each with its value: "from FILE" left off (every
// value of a reload comes from the same file), "default" kept.
std::map<std::string, std::string> SettingsByName(const std::vector<std::string>& lines) {
    std::map<std::string, std::string> byName;
    for (const std::string& line : lines) {
        const std::size_t equals = line.find(" = ");
        if (equals == std::string::npos) {
            // A line of another form is kept whole as a name with an empty value, so it still
            // takes part in the comparison.
            byName[line] = std::string();
            continue;
        }
        std::string value = line.substr(equals + 3);
        const std::size_t from = value.find("  from ");
        // Must come before the search for the gap, which would otherwise find the two spaces in
        // front of "from". "Port = 6000  from FILE" becomes "6000", and "Port = 5100  default"
        // becomes "5100 default".
        if (from != std::string::npos) value.erase(from);
        const std::size_t gap = value.find("  ");
        if (gap != std::string::npos) value.replace(gap, 2, " ");
        byName[line.substr(0, equals)] = value;
    }
    return byName;
}

}  // namespace

// Compares the two lists by name, so a different order of lines is no change. A value that moves
// from the default into the file counts as changed even when the number is the same: "5100
// default" -> "5100". New and changed names come first, sorted by the map, then the ones that are
// gone.
std::string DescribeSettingsChange(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    const auto old = SettingsByName(before);
    const auto now = SettingsByName(after);
    std::string text;
    for (const auto& [name, value] : now) {
        const auto was = old.find(name);
        if (was == old.end()) {
            text += name + ": " + value + " (new)\n";
        } else if (was->second != value) {
            text += name + ": " + was->second + " -> " + value + "\n";
        }
    }
    for (const auto& [name, value] : old) {
        if (now.find(name) == now.end()) text += name + ": " + value + " -> gone\n";
    }
    return text.empty() ? "reloaded: no setting changed\n" : "reloaded; changed:\n" + text;
}

const char* RefusalText(std::uint32_t error) {
    for (const auto& entry : kRefusals) {
        if (entry.error == error) return entry.text;
    }
    return nullptr;
}

// The verb comes from kVerbs, not from free input, so its longest form fits the buffer with room
// to spare.
std::string DescribeRequest(const Command& command) {
    char what[64];
    if (command.verb == "control") {
        std::snprintf(what, sizeof what, "control 0x%x", unsigned{command.control});
    } else {
        std::snprintf(what, sizeof what, "%s (control 0x%x)", command.verb.c_str(), unsigned{command.control});
    }
    return what;
}

std::string ErrorMessage(const std::string& what, std::uint32_t error, const std::string& text) {
    return what + ": error " + std::to_string(error) + (text.empty() ? "" : ", " + text);
}

// Returns the exit code so that a caller can print the message and leave with one return
// statement.
int Fail(const std::string& message) {
    std::fprintf(stderr, "zelctl: %s\n", message.c_str());
    return kExitFailed;
}

// Help and version go to standard output and succeed, while a usage error goes to standard error,
// so a script that captures the output does not take an error for an answer. Neither help nor
// version calls run, so they need no service.
int ToolMain(int argc, const char* const* argv, const Dialect& dialect, int (*run)(const Command&)) {
    std::string error;
    auto command = ParseCommandLine(argc, argv, dialect, &error);
    if (!command) {
        std::fprintf(stderr, "zelctl: %s\n(zelctl --help lists the commands)\n", error.c_str());
        return kExitUsage;
    }
    if (command->action == Action::Help) {
        std::fputs(Usage("zelctl", dialect).c_str(), stdout);
        return kExitOk;
    }
    if (command->action == Action::Version) {
        std::printf("%s\n", VersionLine("zelctl").c_str());
        return kExitOk;
    }
    return run(*command);
}

}  // namespace zel::zelctl
