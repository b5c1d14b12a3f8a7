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
    std::string runtime = options_.runtimeDir;
    if (runtime.empty()) {
        runtime = options_.workDir + "/run";
        mkdir(runtime.c_str(), 0700);
    }
    logPath_ = options_.workDir + "/agent.log";
    unlink(logPath_.c_str());
    if (!options_.allocationCounter.empty()) unlink(options_.allocationCounter.c_str());
    std::vector<std::string> environment = options_.environment;
    if (options_.runAs.empty()) environment.push_back("XDG_RUNTIME_DIR=" + runtime);
    if (!options_.preload.empty() && !options_.allocationCounter.empty()) {
        environment.push_back("LD_PRELOAD=" + options_.preload);
        environment.push_back("ZEL_ALLOC_COUNTER=" + options_.allocationCounter);
    }
    if (!options_.hopStamps.empty()) environment.push_back("ZEL_HOP_STAMPS=" + options_.hopStamps);
    std::vector<std::string> args = options_.runAs;
    if (!args.empty()) args.insert(args.end(), environment.begin(), environment.end());
    args.insert(args.end(), {options_.binary, "--session-agent", "--agent-socket", options_.socketPath});
    if (!options_.settings.empty()) args.insert(args.end(), {"--settings", options_.settings});
    if (!options_.backend.empty()) args.insert(args.end(), {"--agent-backend", options_.backend});
    // The session's variables only: none of ours that name another display.
    if (!process_.Start({.args = args,
                         .error = test::Stream::File(logPath_),
                         .environment = options_.runAs.empty() ? environment : std::vector<std::string>{},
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

bool LookUpUser(const std::string& name, SessionUser* user) {
    const passwd* entry = getpwnam(name.c_str());
    if (entry == nullptr) return false;
    *user = {entry->pw_name, entry->pw_uid, entry->pw_gid, entry->pw_dir != nullptr ? entry->pw_dir : "/"};
    return true;
}

std::vector<std::string> SessionUserCommand(const SessionUser& user, const std::string& runtimeDir) {
    return {"setpriv",
            "--reuid=" + std::to_string(user.uid),
            "--regid=" + std::to_string(user.gid),
            "--init-groups",
            "--",
            "env",
            "-i",
            "HOME=" + user.home,
            "USER=" + user.name,
            "LOGNAME=" + user.name,
            "PATH=/usr/local/bin:/usr/bin:/bin",
            "XDG_RUNTIME_DIR=" + runtimeDir};
}

std::string CurrentUserName() {
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "root";
}

}  // namespace zel::bench
