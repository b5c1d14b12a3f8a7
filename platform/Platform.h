// The platform handed to the core: one reference per facility. The core gets
// it by reference and never reaches for a system of its own, so the sim
// platform can be chosen at run time in tests while win32 and posix are chosen
// when building.
#pragma once

#include "platform/Clock.h"
#include "platform/Device.h"
#include "platform/EventLog.h"
#include "platform/Input.h"
#include "platform/Keyboard.h"
#include "platform/MessageQueue.h"
#include "platform/Monitor.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "platform/Settings.h"
#include "platform/Socket.h"
#include "platform/StatusReport.h"
#include "platform/Threads.h"
#include "platform/Timer.h"

namespace zel {

struct Platform {
    IThreads& threads;
    IMessageQueue& queue;
    ITimers& timers;
    IDevices& devices;
    ISockets& sockets;
    IInput& input;
    IKeyboard& keyboard;
    ISettings& settings;
    IEventLog& eventLog;
    IProcesses& processes;
    IClock& clock;
    IServiceManager& serviceManager;
    IMonitor& monitor = NoMonitor();
    IStatusReport& status = NoStatusReport();
};

}  // namespace zel
