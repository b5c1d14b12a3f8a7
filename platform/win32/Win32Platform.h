// Every Win32 facility in one object, and the Platform that refers to them.
// Includes no system header, so the entry point stays free of <windows.h>.
#pragma once

#include "platform/Platform.h"
#include "platform/win32/Win32Clock.h"
#include "platform/win32/Win32Devices.h"
#include "platform/win32/Win32EventLog.h"
#include "platform/win32/Win32Input.h"
#include "platform/win32/Win32Keyboard.h"
#include "platform/win32/Win32MessageQueue.h"
#include "platform/win32/Win32Monitor.h"
#include "platform/win32/Win32Processes.h"
#include "platform/win32/Win32ServiceManager.h"
#include "platform/win32/Win32Settings.h"
#include "platform/win32/Win32Sockets.h"
#include "platform/win32/Win32Threads.h"
#include "platform/win32/Win32Timers.h"

namespace zel::win32 {

class Win32Platform {
public:
    Win32Platform()
        : platform{threads,  queue,    timers,    devices, sockets,        input,  keyboard,
                   settings, eventLog, processes, clock,   serviceManager, monitor} {
        eventLog.SetMonitor(&monitor);
    }
    Win32Platform(const Win32Platform&) = delete;
    Win32Platform& operator=(const Win32Platform&) = delete;

    Win32Monitor monitor;  // first made, last gone: every facility may publish to it
    Win32Threads threads;
    Win32MessageQueue queue;
    Win32Timers timers;
    Win32Devices devices;
    Win32Sockets sockets;
    Win32Input input;
    Win32Keyboard keyboard;
    Win32Settings settings;
    Win32EventLog eventLog;
    Win32Processes processes;
    Win32Clock clock;
    Win32ServiceManager serviceManager;
    Platform platform;
};

}  // namespace zel::win32
