// zelservice: the Linux daemon. Takes only platform options; the service
// itself is the same as on Windows, behind the posix platform.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "SessionAgent.h"
#include "SettingsCheck.h"
#include "platform/posix/agent/PosixSessionAgentHost.h"
#include "platform/posix/desktop/DesktopInput.h"
#include "platform/posix/service/PosixOptions.h"
#include "platform/posix/PosixPlatform.h"
#include "common/Messages.h"
#include "common/Version.h"
#include "service/ZelService.h"

namespace {

void Say(const std::string& line) { std::fprintf(stderr, "zelservice: %s\n", line.c_str()); }

const char* Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: the stop signals are read from a signalfd by
    // the service manager, and a vanished peer must not end the process.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGQUIT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    auto options = zel::posix::ParseDaemonOptions(argc, argv, &error);
    if (!options) {
        Say(error);
        std::fprintf(stderr, "(zelservice --help lists the options)\n");
        return 2;
    }
    if (options->help) {
        std::fputs(zel::posix::DaemonUsage("zelservice").c_str(), stdout);
        return 0;
    }
    if (options->version) {
        std::printf("%s\n", zel::VersionLine("zelservice").c_str());
        return 0;
    }
    if (options->sessionAgent) return zel::posix::RunSessionAgent(*options);
    if (!options->checkSettingsPath.empty()) {
        const auto problems = zel::posix::CheckSettingsFile(options->checkSettingsPath);
        for (const auto& line : problems) std::printf("%s\n", line.c_str());
        if (problems.empty()) std::printf("%s: no problems found\n", options->checkSettingsPath.c_str());
        return problems.empty() ? 0 : 1;
    }

    // What the command line names must be there; a default may be missing.
    if (options->settingsGiven) {
        const std::string refusal = zel::posix::SettingsStartRefusal(options->settingsPath);
        if (!refusal.empty()) {
            Say(refusal);
            return 1;
        }
    }
    const auto devices = zel::posix::CheckDevicesFolder(options->devicesDir, options->devicesGiven);
    if (!devices.line.empty()) Say(devices.line);
    if (devices.refused) return 1;

    zel::posix::PosixPlatformOptions platformOptions;
    platformOptions.settingsPath = options->settingsPath;
    platformOptions.devicesDir = options->devicesDir;
    platformOptions.input = zel::posix::ResolveInputSpec(options->input);
    platformOptions.log = options->log.value_or(
        zel::posix::DefaultLogTarget(Environment("JOURNAL_STREAM"), Environment("INVOCATION_ID")));
    if (platformOptions.log == zel::posix::LogTarget::Journal && !zel::posix::PosixEventLog::JournalAvailable()) {
        Say("this build has no journal support; the event log goes to standard error");
        platformOptions.log = zel::posix::LogTarget::Stderr;
    } else if (platformOptions.log == zel::posix::LogTarget::Journal &&
               !zel::posix::PosixEventLog::JournalReachable()) {
        Say("the journal does not answer; the event log goes to standard error");
        platformOptions.log = zel::posix::LogTarget::Stderr;
    }
    platformOptions.controlPath = options->controlPath;
    platformOptions.notifySocket = Environment("NOTIFY_SOCKET");
    platformOptions.report = &Say;
    const zel::posix::PosixSettings* settingsInForce = nullptr;
    platformOptions.describeSettings = [&settingsInForce] {
        return settingsInForce != nullptr ? zel::posix::DescribeSettings(*settingsInForce) : std::string();
    };

    zel::posix::PosixSessionAgentHost* agentsInForce = nullptr;
    platformOptions.describeAgents = [&agentsInForce] {
        std::string lines;
        if (agentsInForce != nullptr) {
            for (const auto& line : agentsInForce->ConnectedAgents()) lines += "agent " + line + "\n";
        }
        return lines;
    };

    zel::posix::PosixPlatform platform(platformOptions);
    if (!platform.desktop.Refusal().empty()) {
        Say(platform.desktop.Refusal());
        return 1;
    }
    settingsInForce = &platform.settings;
    zel::RegisterServiceMessages(platform.queue);
    bool dispatched;
    {
        zel::posix::PosixSessionAgentHost agents(platform.queue,
                                                 {options->agentSocketPath, options->agentUser, &Say, {}, {}});
        agentsInForce = &agents;
        zel::CZelService service(platform.platform, nullptr, zel::DriverWorker::Own(), &agents);
        zel::g_service = &service;
        dispatched = service.StartDispatcher();
        // The service object goes here, as at process exit on Windows: the
        // devices are closed and the sockets cleaned up.
        zel::g_service = nullptr;
        agentsInForce = nullptr;
    }
    return dispatched ? 0 : 1;
}
