#include "bench/latency/AgentProcess.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/Files.h"
#include "tests/support/Wait.h"

namespace zel::bench {

AgentProcess::~AgentProcess() { Stop(); }

bool AgentProcess::Start(std::string* error) {
    mkdir(options_.workDir.c_str(), 0700);
    const std::string runtime = options_.workDir + "/run";
    mkdir(runtime.c_str(), 0700);
    logPath_ = options_.workDir + "/agent.log";
    unlink(logPath_.c_str());
    if (!options_.allocationCounter.empty()) unlink(options_.allocationCounter.c_str());
    std::vector<std::string> environment = options_.environment;
    environment.push_back("XDG_RUNTIME_DIR=" + runtime);
    if (!options_.preload.empty() && !options_.allocationCounter.empty()) {
        environment.push_back("LD_PRELOAD=" + options_.preload);
        environment.push_back("ZEL_ALLOC_COUNTER=" + options_.allocationCounter);
    }
    if (!options_.hopStamps.empty()) environment.push_back("ZEL_HOP_STAMPS=" + options_.hopStamps);
    std::vector<std::string> args = {options_.binary, "--session-agent", "--agent-socket", options_.socketPath};
    if (!options_.settings.empty()) args.insert(args.end(), {"--settings", options_.settings});
    if (!options_.backend.empty()) args.insert(args.end(), {"--agent-backend", options_.backend});
    // The session's variables only: none of ours that name another display.
    if (!process_.Start({.args = args,
                         .error = test::Stream::File(logPath_),
                         .environment = environment,
                         .unset = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_SESSION_ID"},
                         .cpus = options_.cpus})) {
        *error = "the session agent could not be started";
        return false;
    }
    const bool connected = test::Eventually(
        [&] { return test::CountContaining(LogLines(), "connected to the daemon") > 0 || !process_.Running(); },
        std::chrono::seconds(10));
    if (!connected || !process_.Running()) {
        *error = "the session agent did not connect to the daemon; its log:\n";
        for (const auto& line : LogLines()) *error += "  " + line + "\n";
        Stop();
        return false;
    }
    return true;
}

void AgentProcess::Stop() { process_.Stop(std::chrono::seconds(5)); }

std::vector<std::string> AgentProcess::LogLines() const { return test::ReadLines(logPath_); }

std::string CurrentUserName() {
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "root";
}

}  // namespace zel::bench
