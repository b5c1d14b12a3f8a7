// The command line of the Linux daemon: only platform options.
//   --settings FILE                 the .reg file of the settings
//   --devices DIR                   where the pendant device entries live
//   --input xtest|uinput[:LAYOUT]|record:FILE   (default: chosen at start)
//   --log journal|stderr            default: journal under systemd, else stderr
//   --control PATH                  the control socket
//   --check-settings FILE           check a settings file and exit
//   --agent-socket PATH             where session agents connect
//   --agent-user NAME               without logind: whose agent may type
//   --session-agent [--agent-backend NAME] [--autostart]   run as a session agent
//   --help, --version
// Each option also takes the form --name=VALUE.
#pragma once

#include <optional>
#include <string>

#include "platform/posix/desktop/RecordSink.h"
#include "platform/posix/service/PosixEventLog.h"

namespace zel::posix {

inline constexpr const char* kDefaultSettingsPath = "/etc/zelservice/zelservice.reg";
inline constexpr const char* kDefaultDevicesDir = "/run/zelservice/devices";
inline constexpr const char* kDefaultControlPath = "/run/zelservice/control";
inline constexpr const char* kDefaultAgentSocketPath = "/run/zelservice/agent";

struct DaemonOptions {
    std::string settingsPath = kDefaultSettingsPath;
    bool settingsGiven = false;  // named by --settings: it must read, or the daemon does not start
    std::string devicesDir = kDefaultDevicesDir;
    bool devicesGiven = false;  // named by --devices: it must be a folder
    InputSpec input;
    std::optional<LogTarget> log;  // unset: chosen from the environment
    std::string controlPath = kDefaultControlPath;
    std::string checkSettingsPath;  // set: check this file and exit
    std::string agentSocketPath = kDefaultAgentSocketPath;
    std::string agentUser;      // without logind: the one user whose agent may type
    bool sessionAgent = false;  // run as a session agent instead of the daemon
    std::string agentBackend;   // the agent types only through this one
    bool autostart = false;     // the agent was started by the session's autostart entry
    bool help = false;
    bool version = false;  // --version: say it and exit
};

// Nullopt with *error set for a bad command line.
std::optional<DaemonOptions> ParseDaemonOptions(int argc, const char* const* argv, std::string* error);
std::string DaemonUsage(const char* program);

// The journal when systemd started the process with its output there.
LogTarget DefaultLogTarget(const char* journalStream, const char* invocationId);

}  // namespace zel::posix
