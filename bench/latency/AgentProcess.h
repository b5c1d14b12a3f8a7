// A session agent under measurement: `zelservice --session-agent` started
// as this user, on the work CPUs, with the session's environment (DISPLAY,
// WAYLAND_DISPLAY), its own runtime folder, optionally the preloaded
// allocation counter and the hop stamps; its standard error kept in a file.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/Process.h"

namespace zel::bench {

struct AgentOptions {
    std::string binary;      // the zelservice program
    std::string workDir;     // its log and runtime folder live here
    std::string socketPath;  // the daemon's --agent-socket
    std::string settings;    // --settings (the daemon's file)
    std::string backend;     // --agent-backend; empty: the first the session offers
    cpu_set_t cpus{};
    std::vector<std::string> environment;  // "NAME=VALUE": the session's
    // With both set, the preloaded allocation counter counts into that file.
    std::string preload;
    std::string allocationCounter;
    std::string hopStamps;  // ZEL_HOP_STAMPS
    // Empty: workDir/run, made here (this user's). Else the session's, as it is.
    std::string runtimeDir;
    // Empty: run as this user. Else a command that runs the rest as the
    // desktop user with a clean environment (SessionUserCommand): the
    // agent's variables then follow it.
    std::vector<std::string> runAs;
};

class AgentProcess {
public:
    explicit AgentProcess(AgentOptions options) : options_(std::move(options)) {}
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Starts it and waits (up to 10 s) until it says it is connected to the
    // daemon; false with its log in *error otherwise.
    bool Start(std::string* error);
    void Stop();
    pid_t Pid() const { return process_.Pid(); }
    std::vector<std::string> LogLines() const;
    const AgentOptions& Options() const { return options_; }

private:
    AgentOptions options_;
    test::Process process_;
    std::string logPath_;
};

// The name of the user this process runs as, for the daemon's --agent-user
// (no logind here: only that user's agent is taken).
std::string CurrentUserName();

// A desktop user to run a compositor and its agent as (a compositor such as
// sway refuses to run as root).
struct SessionUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};
bool LookUpUser(const std::string& name, SessionUser* user);
// setpriv with the user's ids and groups, then `env -i` with HOME, USER,
// LOGNAME, PATH and XDG_RUNTIME_DIR only; the program and its variables follow.
std::vector<std::string> SessionUserCommand(const SessionUser& user, const std::string& runtimeDir);

}  // namespace zel::bench
