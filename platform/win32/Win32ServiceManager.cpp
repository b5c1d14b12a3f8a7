#include "platform/win32/Win32Api.h"

#include "platform/win32/Win32ServiceManager.h"

#include "platform/win32/TimerResolution.h"

#include <atomic>
#include <cstdio>

namespace zel::win32 {
namespace {

// The system calls the service main function and the handler with its own
// calling convention and no room for a context of ours beyond the handler's;
// these trampolines forward to the functions the core handed in. The process
// hosts one service, so one of each is kept.
std::atomic<ServiceMainFunction> g_serviceMain{nullptr};

struct HandlerRecord {
    std::atomic<ServiceHandlerEx> handler{nullptr};
    std::atomic<void*> context{nullptr};
};
HandlerRecord g_handler;

// The service asks for a 1 ms timer resolution while it runs: Windows rounds
// a Sleep up to the clock tick (15.6 ms unless a process asks for finer),
// and the input batch pauses 1 ms between records.
VOID WINAPI ServiceMainEntry(DWORD argc, LPSTR* argv) {
    ScopedTimerResolution resolution;
    if (ServiceMainFunction main = g_serviceMain.load()) main(static_cast<std::uint32_t>(argc), argv);
}

// Every answer of the handler also goes to the debugger output: some service
// managers (Wine's) do not hand it on to the ControlService caller, and this
// keeps it observable there (DebugView, WINEDEBUG=+debugstr).
void TraceAnswer(DWORD control, DWORD eventType, DWORD answer) {
    char text[96];
    std::snprintf(text, sizeof text, "ZelService: control 0x%08lx event 0x%lx answered %lu\n",
                  static_cast<unsigned long>(control), static_cast<unsigned long>(eventType),
                  static_cast<unsigned long>(answer));
    ::OutputDebugStringA(text);
}

DWORD WINAPI HandlerEntry(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
    auto* record = static_cast<HandlerRecord*>(context);
    ServiceHandlerEx handler = record->handler.load();
    DWORD answer = handler != nullptr ? handler(control, eventType, eventData, record->context.load())
                                      : ERROR_CALL_NOT_IMPLEMENTED;
    TraceAnswer(control, eventType, answer);
    return answer;
}

}  // namespace

bool Win32ServiceManager::StartServiceCtrlDispatcher(const char* serviceName, ServiceMainFunction serviceMain) {
    g_serviceMain.store(serviceMain);
    SERVICE_TABLE_ENTRYA table[2] = {};
    table[0].lpServiceName = const_cast<LPSTR>(serviceName);
    table[0].lpServiceProc = ServiceMainEntry;
    return ::StartServiceCtrlDispatcherA(table) != FALSE;
}

StatusHandle Win32ServiceManager::RegisterServiceCtrlHandlerEx(const char* serviceName, ServiceHandlerEx handler,
                                                               void* context) {
    g_handler.handler.store(handler);
    g_handler.context.store(context);
    return FromNative<StatusHandle>(::RegisterServiceCtrlHandlerExA(serviceName, HandlerEntry, &g_handler));
}

bool Win32ServiceManager::SetServiceStatus(StatusHandle handle, const ServiceStatus& status) {
    SERVICE_STATUS native{};
    native.dwServiceType = status.dwServiceType;
    native.dwCurrentState = status.dwCurrentState;
    native.dwControlsAccepted = status.dwControlsAccepted;
    native.dwWin32ExitCode = status.dwWin32ExitCode;
    native.dwServiceSpecificExitCode = status.dwServiceSpecificExitCode;
    native.dwCheckPoint = status.dwCheckPoint;
    native.dwWaitHint = status.dwWaitHint;
    return ::SetServiceStatus(ToNative<SERVICE_STATUS_HANDLE>(handle), &native) != FALSE;
}

}  // namespace zel::win32
