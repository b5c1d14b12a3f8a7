// zelctl's command line and its control-code table, shared by the Linux
// tool (control socket) and the Windows tool (service control manager).
//
//   zelctl [OPTIONS] status [--raw] | stop | control CODE | contrast N
//                  | brightness N | keyswitch | power resume|suspend
//                  | settings | monitor
//   zelctl reload                             (Linux only)
//   zelctl check-settings [FILE]              (FILE on Linux; the registry on Windows)
//   zelctl [--settings FILE] set NAME VALUE   (--settings on Linux)
//   zelctl [--depend SERVICE]... install [EXE] | uninstall   (Windows only)
// OPTIONS: --control PATH (Linux only), --depend SERVICE (Windows only),
//          --timeout SECONDS, --help (or /?), --version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ServiceManager.h"

namespace zel::zelctl {

// Exit codes of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;      // the service could not be reached, refused, or did not stop
inline constexpr int kExitUsage = 2;       // a bad command line
inline constexpr int kExitNotRunning = 3;  // status: the service is not running (as systemctl and LSB)

inline constexpr std::uint32_t kControlKeySwitch = 0x90;
inline constexpr std::uint32_t kControlContrastBase = 0xA0;
inline constexpr std::uint32_t kControlBrightnessBase = 0xB0;
inline constexpr std::uint32_t kPbtApmSuspendEvent = 0x4;
inline constexpr std::uint32_t kPbtApmResumeAutomaticEvent = 0x12;
inline constexpr std::uint32_t kDefaultTimeoutMs = 10000;

enum class Action { Help, Version, Status, Control, Stop, Install, Uninstall, Settings, Monitor, CheckSettings, Set };

struct Command {
    Action action = Action::Help;
    std::uint32_t control = 0;              // Control, Stop
    std::uint32_t eventType = 0;            // Control (power events)
    std::string verb;                       // as typed, for messages
    std::string controlPath;                // --control (Linux)
    std::string exePath;                    // install [EXE] (Windows)
    std::string settingsPath;               // check-settings [FILE], set --settings FILE (Linux)
    std::string settingName, settingValue;  // set NAME VALUE
    bool raw = false;                       // status --raw: the one status line for scripts
    std::vector<std::string> dependencies;  // install: --depend SERVICE (Windows)
    std::uint32_t timeoutMs = kDefaultTimeoutMs;
};

// Which parts of the command line a build offers.
struct Dialect {
    bool controlSocket = false;   // --control PATH
    bool serviceInstall = false;  // install, uninstall
    std::string defaultControlPath;
    std::string defaultSettingsPath;  // check-settings without FILE (Linux)
};

// Service access rights (the service manager's values).
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServicePauseContinue = 0x0040;
inline constexpr std::uint32_t kServiceInterrogate = 0x0080;
inline constexpr std::uint32_t kServiceUserDefinedControl = 0x0100;
// What the default service security grants every authenticated user.
inline constexpr std::uint32_t kAuthenticatedUserAccess =
    kServiceQueryStatus | kServiceInterrogate | kServiceUserDefinedControl;

// The access a control code needs on the service handle, and nothing more,
// so that an operator who is no administrator can send what the service
// grants users (contrast, brightness, keyswitch, interrogate). The status
// after a refused control is queried too.
std::uint32_t ServiceAccessForControl(std::uint32_t control);

// Nullopt with *error set for a bad command line.
std::optional<Command> ParseCommandLine(int argc, const char* const* argv, const Dialect& dialect, std::string* error);
std::string Usage(const char* program, const Dialect& dialect);

// One line for a status: "RUNNING type=0x00000110 accepted=0x00000041 exit=0
// specific=0 checkpoint=0 waithint=3000" (status --raw).
std::string FormatStatus(const ServiceStatus& status);
// The status for a person: "state: running", and the exit code of a stopped
// service when it is not 0, each line ending in '\n'.
std::string DescribeStatus(const ServiceStatus& status);
// What a reload changed, from the settings lines before and after it
// ("NAME = VALUE  from FILE" as `zelctl settings` prints them): one line
// per value that differs ("NAME: OLD -> NEW"), or one saying nothing did.
std::string DescribeSettingsChange(const std::vector<std::string>& before, const std::vector<std::string>& after);
// STOPPED, START_PENDING, ..., PAUSED; "UNKNOWN" for anything else.
const char* StateName(std::uint32_t state);
// A short text for the errors a service manager refuses a control with;
// nullptr for other codes.
const char* RefusalText(std::uint32_t error);

// How messages name a request: "control 0x80" for the control verb, else the
// verb and its code, such as "contrast (control 0xa7)".
std::string DescribeRequest(const Command& command);
// "WHAT: error N", and ", TEXT" when there is a text.
std::string ErrorMessage(const std::string& what, std::uint32_t error, const std::string& text);

// "zelctl: MESSAGE" on standard error; kExitFailed.
int Fail(const std::string& message);
// The tool's main on every platform: a bad command line gets its message and
// kExitUsage, --help the usage; any other command is handed to `run`.
int ToolMain(int argc, const char* const* argv, const Dialect& dialect, int (*run)(const Command&));

}  // namespace zel::zelctl
