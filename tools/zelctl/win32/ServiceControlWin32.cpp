#include "platform/win32/Win32Api.h"

#include "tools/zelctl/win32/ServiceControlWin32.h"

namespace zel::zelctl {
namespace {

using win32::PreserveLastError;

constexpr const char* kEventSourceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZelService";
// EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE.
constexpr DWORD kTypesSupported = 7;

class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE h) : handle_(h) {}
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    ~ServiceHandle() {
        if (handle_ != nullptr) {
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
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

void FromNative(const SERVICE_STATUS& native, ServiceStatus& status) {
    status.dwServiceType = native.dwServiceType;
    status.dwCurrentState = native.dwCurrentState;
    status.dwControlsAccepted = native.dwControlsAccepted;
    status.dwWin32ExitCode = native.dwWin32ExitCode;
    status.dwServiceSpecificExitCode = native.dwServiceSpecificExitCode;
    status.dwCheckPoint = native.dwCheckPoint;
    status.dwWaitHint = native.dwWaitHint;
}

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

std::uint32_t Query(SC_HANDLE service, ServiceStatus& status) {
    SERVICE_STATUS native{};
    if (::QueryServiceStatus(service, &native) == FALSE) return ::GetLastError();
    FromNative(native, status);
    return ERROR_SUCCESS;
}

std::uint32_t WaitForState(SC_HANDLE service, std::uint32_t state, std::uint32_t timeoutMs, ServiceStatus& status) {
    constexpr DWORD kStepMs = 100;
    for (DWORD waited = 0;; waited += kStepMs) {
        if (std::uint32_t error = Query(service, status)) return error;
        if (status.dwCurrentState == state) return ERROR_SUCCESS;
        if (waited >= timeoutMs) return ERROR_SERVICE_REQUEST_TIMEOUT;
        ::Sleep(kStepMs);
    }
}

std::uint32_t RegisterZelEventSource(const std::string& exePath) {
    RegistryKey key;
    LONG result = ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_SET_VALUE, nullptr, key.out(), nullptr);
    if (result != ERROR_SUCCESS) return static_cast<std::uint32_t>(result);
    result = ::RegSetValueExA(key.get(), "EventMessageFile", 0, REG_EXPAND_SZ,
                              reinterpret_cast<const BYTE*>(exePath.c_str()),
                              static_cast<DWORD>(exePath.size() + 1));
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
    // Stop needs SERVICE_STOP, user-defined codes SERVICE_USER_DEFINED_CONTROL,
    // interrogate SERVICE_INTERROGATE; ask for all that may apply.
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    DWORD access = SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL |
                   SERVICE_QUERY_STATUS;
    if (std::uint32_t error = Open(SC_MANAGER_CONNECT, access, manager, service)) return error;
    ServiceHandle managerOwner(manager), serviceOwner(service);
    SERVICE_STATUS native{};
    std::uint32_t result = ERROR_SUCCESS;
    if (::ControlService(service, control, &native) == FALSE) result = ::GetLastError();
    if (result == ERROR_SUCCESS) {
        FromNative(native, status);
    } else {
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

std::uint32_t InstallZelService(const std::string& exePath) {
    ServiceHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) return ::GetLastError();
    // Quoted, so that a path with spaces names one file and nothing else.
    std::string binaryPath = "\"" + exePath + "\"";
    ServiceHandle service(::CreateServiceA(manager.get(), kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS,
                                           SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binaryPath.c_str(), nullptr,
                                           nullptr, nullptr, nullptr, nullptr));
    if (!service) return ::GetLastError();
    return RegisterZelEventSource(exePath);
}

std::uint32_t UninstallZelService() {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    if (std::uint32_t error = Open(SC_MANAGER_CONNECT, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS, manager, service)) {
        return error;
    }
    ServiceHandle managerOwner(manager), serviceOwner(service);
    ServiceStatus status;
    if (Query(service, status) == ERROR_SUCCESS && status.dwCurrentState != SERVICE_STOPPED) {
        SERVICE_STATUS native{};
        ::ControlService(service, SERVICE_CONTROL_STOP, &native);
        WaitForState(service, SERVICE_STOPPED, 30000, status);
    }
    if (::DeleteService(service) == FALSE) return ::GetLastError();
    LONG result = ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kEventSourceKey);
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) return static_cast<std::uint32_t>(result);
    return ERROR_SUCCESS;
}

std::string DefaultServiceExePath() {
    char path[MAX_PATH];
    DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return "ZelService.exe";
    std::string own(path, length);
    std::string::size_type slash = own.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : own.substr(0, slash + 1)) + "ZelService.exe";
}

std::string ExistingFullPath(const std::string& path) {
    char full[MAX_PATH];
    DWORD length = ::GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
    if (length == 0 || length >= MAX_PATH) return std::string();
    DWORD attributes = ::GetFileAttributesA(full);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::string();
    return std::string(full, length);
}

std::string ErrorText(std::uint32_t error) {
    char text[512];
    DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                    text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' ')) --length;
    return std::string(text, length);
}

}  // namespace zel::zelctl
