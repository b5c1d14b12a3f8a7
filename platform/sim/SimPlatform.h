// Every sim facility in one object, and the Platform that refers to them.
#pragma once

#include "platform/Platform.h"
#include "platform/sim/SimClock.h"
#include "platform/sim/SimDevices.h"
#include "platform/sim/SimEventLog.h"
#include "platform/sim/SimInput.h"
#include "platform/sim/SimKernel.h"
#include "platform/sim/SimKeyboard.h"
#include "platform/sim/SimMessageQueue.h"
#include "platform/sim/SimProcesses.h"
#include "platform/sim/SimServiceManager.h"
#include "platform/sim/SimSettings.h"
#include "platform/sim/SimSockets.h"
#include "platform/sim/SimThreads.h"
#include "platform/sim/SimTimers.h"

namespace zel::sim {

// Builds a complete simulated platform around one kernel, so that all the facilities share its
// threads, queues and call log. A test scripts and inspects the sim members directly, while the
// code under test is given the platform member, which leads to the same objects.
class SimPlatform {
public:
    SimPlatform()
        : threads(kernel),
          queue(kernel),
          timers(kernel),
          devices(kernel),
          sockets(kernel),
          input(kernel),
          keyboard(kernel),
          settings(kernel),
          eventLog(kernel),
          processes(kernel),
          clock(kernel),
          serviceManager(kernel),
          platform{threads,  queue,    timers,   devices,   sockets, input,
                   keyboard, settings, eventLog, processes, clock,   serviceManager} {}
    // The facilities hold references to this object's kernel, so a copy's members would still
    // point into the original.
    SimPlatform(const SimPlatform&) = delete;
    SimPlatform& operator=(const SimPlatform&) = delete;

    // Members are constructed in declaration order: the kernel has to stay first, because the
    // others take it, and platform last, because it refers to them.
    SimKernel kernel;
    SimThreads threads;
    SimMessageQueue queue;
    SimTimers timers;
    SimDevices devices;
    SimSockets sockets;
    SimInput input;
    SimKeyboard keyboard;
    SimSettings settings;
    SimEventLog eventLog;
    SimProcesses processes;
    SimClock clock;
    SimServiceManager serviceManager;
    Platform platform;
};

}  // namespace zel::sim
