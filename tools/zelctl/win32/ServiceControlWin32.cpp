/*
 * Installs, removes, queries and controls the service through the service control manager, and
 * keeps its event source key in step with it. Requests on an installed service go through one open
 * helper that asks only for the rights passed to it; its two raw handles are then put into owners
 * that close them on every return. Errors travel as return values, so each last error is read
 * right after the call that set it. Installing undoes its own work when a later step fails. The
 * path and error text helpers at the end serve the command line.
 */
#include "platform/win32/Win32Api.h"

#include "tools/zelctl/win32/ServiceControlWin32.h"

#include <vector>

#include "tools/zelctl/ZelctlCommands.h"

namespace zel::zelctl {
namespace {

using win32::PreserveLastError;

// Written by the install, deleted by the uninstall and by an install that rolls back; all three
// must name the same key.
constexpr const char* kEventSourceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZelService";
// EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE.
constexpr DWORD kTypesSupported = 7;

constexpr const char* kServiceDescription =
    "Turns the machine controller's pendant keys into keyboard and mouse input on the desktop.";
// After a failure: restart after 5 s, three times; the count starts again
// after a day without failure.
constexpr DWORD kRestartCount = 3;
constexpr DWORD kRestartDelayMs = 5000;
// In seconds, as dwResetPeriod takes it, while the restart delay above is in milliseconds.
constexpr DWORD kFailureResetSeconds = 24 * 60 * 60;

// Sole owner of a service manager handle. It accepts null, so the result of an open can be wrapped
// first and tested afterwards; copying is barred because two owners would close the handle twice.
class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE h) : handle_(h) {}
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    ~ServiceHandle() {
        if (handle_ != nullptr) {
            // Declared before the close so that its scope encloses the call, which may change the
            // last error.
            PreserveLastError keep;
            ::CloseServiceHandle(handle_);
        }
    }
    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SC_HANDLE handle_;
};

class RegistryKey {
public:
    RegistryKey() = default;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey() {
        if (key_ != nullptr) ::RegCloseKey(key_);
    }
    // For a key not opened yet: a second use would overwrite the held handle without closing it.
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// Copies field by field because ServiceStatus is declared without <windows.h> and is a type of its
// own.
void FromNative(const SERVICE_STATUS& native, ServiceStatus& status) {
    status.dwServiceType = native.dwServiceType;
    status.dwCurrentState = native.dwCurrentState;
    status.dwControlsAccepted = native.dwControlsAccepted;
    status.dwWin32ExitCode = native.dwWin32ExitCode;
    status.dwServiceSpecificExitCode = native.dwServiceSpecificExitCode;
    status.dwCheckPoint = native.dwCheckPoint;
    status.dwWaitHint = native.dwWaitHint;
}

// On success the caller owns both handles and must close them; on failure none is left open.
// Callers wrap the manager first, so the service handle, destroyed in reverse order, is closed
// before it.
std::uint32_t Open(DWORD managerAccess, DWORD serviceAccess, SC_HANDLE& manager, SC_HANDLE& service) {
    manager = ::OpenSCManagerA(nullptr, nullptr, managerAccess);
    if (manager == nullptr) return ::GetLastError();
    service = ::OpenServiceA(manager, kServiceName, serviceAccess);
    if (service == nullptr) {
        DWORD error = ::GetLastError();
        ::CloseServiceHandle(manager);
        manager = nullptr;
        return error;
    }
    return ERROR_SUCCESS;
}

// On failure status keeps what it held before.
std::uint32_t Query(SC_HANDLE service, ServiceStatus& status) {
    SERVICE_STATUS native{};
    if (::QueryServiceStatus(service, &native) == FALSE) return ::GetLastError();
    FromNative(native, status);
    return ERROR_SUCCESS;
}

// Polls every 100 ms and counts only the sleeps, not the time the queries take. With timeoutMs 250
// it queries at 0, 100, 200 and 300, then gives up; with 0 it queries once. On a timeout status
// holds the last report, which the caller can show.
std::uint32_t WaitForState(SC_HANDLE service, std::uint32_t state, std::uint32_t timeoutMs, ServiceStatus& status) {
    constexpr DWORD kStepMs = 100;
    for (DWORD waited = 0;; waited += kStepMs) {
        if (std::uint32_t error = Query(service, status)) return error;
        if (status.dwCurrentState == state) return ERROR_SUCCESS;
        if (waited >= timeoutMs) return ERROR_SERVICE_REQUEST_TIMEOUT;
        ::Sleep(kStepMs);
    }
}

// Creates the key or opens the one already there, so a repeated registration overwrites the
// values. Registry calls return their error directly and not through GetLastError.
std::uint32_t RegisterZelEventSource(const std::string& exePath) {
    RegistryKey key;
    LONG result = ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_SET_VALUE, nullptr, key.out(), nullptr);
    if (result != ERROR_SUCCESS) return static_cast<std::uint32_t>(result);
    // The size of a registry string counts its terminating NUL, hence the + 1.
    result = ::RegSetValueExA(key.get(), "EventMessageFile", 0, REG_EXPAND_SZ,
                              reinterpret_cast<const BYTE*>(exePath.c_str()), static_cast<DWORD>(exePath.size() + 1));
    if (result != ERROR_SUCCESS) return static_cast<std::uint32_t>(result);
    DWORD types = kTypesSupported;
    result = ::RegSetValueExA(key.get(), "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                              sizeof types);
    return static_cast<std::uint32_t>(result);
}

}  // namespace

std::uint32_t QueryZelService(ServiceStatus& status) {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    if (std::uint32_t error = Open(SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS, manager, service)) return error;
    ServiceHandle managerOwner(manager), serviceOwner(service);
    return Query(service, status);
}

std::uint32_t ControlZelService(std::uint32_t control, ServiceStatus& status) {
    // Only the right this control needs: an operator who is no administrator
    // holds the user-defined and interrogate rights, not SERVICE_STOP.
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    DWORD access = ServiceAccessForControl(control);
    if (std::uint32_t error = Open(SC_MANAGER_CONNECT, access, manager, service)) return error;
    ServiceHandle managerOwner(manager), serviceOwner(service);
    SERVICE_STATUS native{};
    std::uint32_t result = ERROR_SUCCESS;
    if (::ControlService(service, control, &native) == FALSE) result = ::GetLastError();
    if (result == ERROR_SUCCESS) {
        FromNative(native, status);
    } else {
        // The error from ControlService stays the result. This query only refreshes status, which
        // remains as the caller passed it if the query fails too.
        Query(service, status);
    }
    return result;
}

std::uint32_t WaitForZelServiceState(std::uint32_t state, std::uint32_t timeoutMs, ServiceStatus& status) {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    if (std::uint32_t error = Open(SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS, manager, service)) return error;
    ServiceHandle managerOwner(manager), serviceOwner(service);
    return WaitForState(service, state, timeoutMs, status);
}

// What the install configures beyond CreateService: a description, restarts
// after a failure, and the start after the pendant drivers.
// A system without the delayed start (before Vista; Wine) refuses its level:
// the service then starts with the other automatic services.
std::uint32_t ConfigureZelService(SC_HANDLE service, bool delayedStart, bool& delayedRefused) {
    delayedRefused = false;
    SERVICE_DESCRIPTIONA description{};
    // The structure wants a non-const pointer, but the call only reads the text.
    description.lpDescription = const_cast<LPSTR>(kServiceDescription);
    if (::ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description) == FALSE) return ::GetLastError();

    SC_ACTION actions[kRestartCount];
    for (SC_ACTION& action : actions) {
        action.Type = SC_ACTION_RESTART;
        action.Delay = kRestartDelayMs;
    }
    SERVICE_FAILURE_ACTIONSA failure{};
    failure.dwResetPeriod = kFailureResetSeconds;
    failure.cActions = kRestartCount;
    // Only a pointer is handed over, so the array must live until the call below returns.
    failure.lpsaActions = actions;
    if (::ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) == FALSE) return ::GetLastError();

    if (delayedStart) {
        SERVICE_DELAYED_AUTO_START_INFO delayed{};
        delayed.fDelayedAutostart = TRUE;
        if (::ChangeServiceConfig2A(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed) == FALSE) {
            const DWORD error = ::GetLastError();
            // These two codes are taken as a system that does not know the level, and the install
            // goes on; any other error ends it.
            if (error != ERROR_INVALID_PARAMETER && error != ERROR_INVALID_LEVEL) return error;
            delayedRefused = true;
        }
    }
    return ERROR_SUCCESS;
}

std::uint32_t InstallZelService(const std::string& exePath, const std::vector<std::string>& dependencies,
                                bool& delayedRefused) {
    ServiceHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) return ::GetLastError();
    // Quoted, so that a path with spaces names one file and nothing else.
    std::string binaryPath = "\"" + exePath + "\"";
    // The dependencies as the service manager takes them: each name ended by
    // a NUL, the list by one more.
    std::string dependList;
    // For the names "A" and "BC" the list becomes A NUL BC NUL NUL. With no names a null pointer
    // is passed below instead.
    for (const std::string& name : dependencies) {
        dependList += name;
        dependList += '\0';
    }
    dependList += '\0';
    // Full access, because the same handle then sets the configuration and, on a failure, deletes
    // the service. The null account name means LocalSystem, which an interactive service requires.
    ServiceHandle service(::CreateServiceA(manager.get(), kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_AUTO_START,
                                           SERVICE_ERROR_NORMAL, binaryPath.c_str(), nullptr, nullptr,
                                           dependencies.empty() ? nullptr : dependList.data(), nullptr, nullptr));
    // Returns ahead of the rollback below, so a service that already exists under this name is not
    // deleted.
    if (!service) return ::GetLastError();
    // A step that fails takes the service away again: no half-registered
    // service stays behind.
    std::uint32_t error = ConfigureZelService(service.get(), dependencies.empty(), delayedRefused);
    if (error == ERROR_SUCCESS) error = RegisterZelEventSource(exePath);
    if (error != ERROR_SUCCESS) {
        // DeleteService only marks the service; the entry goes once the open handles to it are
        // closed, ours when this function returns.
        PreserveLastError keep;
        ::DeleteService(service.get());
        ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kEventSourceKey);
    }
    return error;
}

std::uint32_t UninstallZelService() {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    if (std::uint32_t error =
            Open(SC_MANAGER_CONNECT, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS, manager, service)) {
        return error;
    }
    ServiceHandle managerOwner(manager), serviceOwner(service);
    ServiceStatus status;
    // Stopped first, since a service marked for deletion stays registered while it runs.
    if (Query(service, status) == ERROR_SUCCESS && status.dwCurrentState != SERVICE_STOPPED) {
        SERVICE_STATUS native{};
        ::ControlService(service, SERVICE_CONTROL_STOP, &native);
        // Waits up to 30 s. The deletion follows whatever the outcome; a service still running
        // then disappears after it stops.
        WaitForState(service, SERVICE_STOPPED, 30000, status);
    }
    if (::DeleteService(service) == FALSE) return ::GetLastError();
    LONG result = ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kEventSourceKey);
    // A missing event source key counts as removed.
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) return static_cast<std::uint32_t>(result);
    return ERROR_SUCCESS;
}

std::string DefaultServiceExePath() {
    char path[MAX_PATH];
    DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A length of MAX_PATH means the path was cut off. The bare name used instead is later
    // resolved against the current directory.
    if (length == 0 || length >= MAX_PATH) return "ZelService.exe";
    std::string own(path, length);
    std::string::size_type slash = own.find_last_of("\\/");
    // Keeps the separator: for C:\tools\zelctl.exe the last slash is at 8, and the first 9
    // characters are C:\tools\.
    return (slash == std::string::npos ? std::string() : own.substr(0, slash + 1)) + "ZelService.exe";
}

std::string ExistingFullPath(const std::string& path) {
    char full[MAX_PATH];
    DWORD length = ::GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
    // For a buffer too small the call returns the size needed, so a length of MAX_PATH or more
    // means that full was not filled.
    if (length == 0 || length >= MAX_PATH) return std::string();
    // GetFullPathNameA only works on the text of the path; whether a file is there shows here.
    DWORD attributes = ::GetFileAttributesA(full);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::string();
    return std::string(full, length);
}

std::string ErrorText(std::uint32_t error) {
    char text[512];
    // Inserts are ignored because no arguments are passed for placeholders such as %1. An unknown
    // code gives length 0 and so an empty text.
    DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                    sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' ')) --length;
    return std::string(text, length);
}

}  // namespace zel::zelctl
