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

}  // namespace zel::bench
