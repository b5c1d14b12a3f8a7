// Every posix facility in one object, and the Platform that refers to them.
#pragma once

#include <functional>
#include <string>

#include "platform/Platform.h"
#include "platform/posix/PosixClock.h"
#include "platform/posix/PosixDevices.h"
#include "platform/posix/PosixMessageQueue.h"
#include "platform/posix/PosixProcesses.h"
#include "platform/posix/PosixSockets.h"
#include "platform/posix/PosixThreads.h"
#include "platform/posix/PosixTimers.h"
#include "platform/posix/desktop/DesktopInput.h"
#include "platform/posix/desktop/FixedUsKeyboard.h"
#include "platform/posix/desktop/RecordSink.h"
#include "platform/posix/service/PosixEventLog.h"
#include "platform/posix/service/PosixMonitor.h"
#include "platform/posix/service/PosixServiceManager.h"
#include "platform/posix/service/PosixSettings.h"
#include "platform/posix/service/PosixStatusBoard.h"

namespace zel::posix {

struct PosixPlatformOptions {
    std::string settingsPath;  // empty: no settings file
    std::string devicesDir;
    InputSpec input;
    LogTarget log = LogTarget::Stderr;
    int logFd = 2;
    std::string controlPath;   // empty: no control socket
    std::string notifySocket;  // empty: no systemd notification
    // Where the facilities say what went wrong while setting up or serving.
    std::function<void(const std::string&)> report;
    // The "settings" answer of the control socket (see PosixServiceManager.h).
    std::function<std::string()> describeSettings;
    // The "agents" answer: one "agent ..." line per connected session agent.
    std::function<std::string()> describeAgents;
};

class PosixPlatform {
public:
    explicit PosixPlatform(const PosixPlatformOptions& options)
        : queue(timers),
          devices(options.devicesDir),
          input(options.input, options.report),
          desktop(options.input, input, keyboard, options.report),
          settings(options.settingsPath, options.report),
          eventLog(options.log, options.logFd),
          serviceManager({options.controlPath, options.notifySocket, options.report,
                          [this](UniqueFd& connection) { return monitor.Attach(connection); }, options.describeSettings,
                          [this] { settings.Reload(); }, options.describeAgents,
                          [this] {
                              return statusBoard.Describe(settings.FilePath(), desktop.InUse(),
                                                          std::chrono::system_clock::now());
                          }}),
          platform{threads,  queue,    timers,    devices, sockets,        desktop.Input(), desktop.Keyboard(),
                   settings, eventLog, processes, clock,   serviceManager, monitor,         statusBoard} {
        eventLog.SetMonitor(&monitor);
        eventLog.SetOpenFailures([this](const std::string& path) { return devices.OpenFailure(path); });
    }
    PosixPlatform(const PosixPlatform&) = delete;
    PosixPlatform& operator=(const PosixPlatform&) = delete;

    PosixMonitor monitor;          // first made, last gone: every facility may publish to it
    PosixStatusBoard statusBoard;  // as long: the core reports into it until it is gone
    PosixTimers timers;
    PosixMessageQueue queue;
    PosixDevices devices;
    PosixSockets sockets;
    RecordSink input;
    FixedUsKeyboard keyboard;
    DesktopInput desktop;  // xtest or uinput and their layouts; else the two above
    PosixSettings settings;
    PosixEventLog eventLog;
    PosixProcesses processes;
    PosixClock clock;
    PosixServiceManager serviceManager;
    PosixThreads threads;  // goes first, waiting for its threads while the rest is still there
    Platform platform;
};

}  // namespace zel::posix
