#include "platform/win32/Win32Api.h"

#include "platform/win32/Win32Processes.h"

#include <cstdio>
#include <cstring>

namespace zel::win32 {
namespace {

constexpr char kPingFile[] = "\\ping.exe";

// The ping of the system directory, never one found through the search path
// or the current directory, where anybody could have placed another.
bool SystemPingPath(char (&path)[MAX_PATH]) {
    UINT length = ::GetSystemDirectoryA(path, MAX_PATH);
    if (length == 0 || length + sizeof kPingFile > MAX_PATH) return false;
    std::memcpy(path + length, kPingFile, sizeof kPingFile);
    return true;
}

}  // namespace

ProcessHandle Win32Processes::StartPing(const Ipv4Address& address) {
    char application[MAX_PATH];
    if (!SystemPingPath(application)) return ProcessHandle::Null();

    char commandLine[512];
    std::snprintf(commandLine, sizeof commandLine, "ping %i.%i.%i.%i -n 1", address[0], address[1], address[2],
                  address[3]);

    STARTUPINFOA startup{};
    startup.cb = static_cast<DWORD>(sizeof startup);
    PROCESS_INFORMATION started{};
    if (::CreateProcessA(application, commandLine, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                         &startup, &started) == FALSE) {
        return ProcessHandle::Null();
    }
    // Only the process is waited for; its thread handle is not needed.
    ::CloseHandle(started.hThread);
    return FromNative<ProcessHandle>(started.hProcess);
}

std::uint32_t Win32Processes::WaitForProcess(ProcessHandle process, std::uint32_t timeoutMs) {
    return ::WaitForSingleObject(ToHandle(process), timeoutMs);
}

bool Win32Processes::GetExitCodeProcess(ProcessHandle process, std::uint32_t* exitCode) {
    DWORD code = 0;
    BOOL ok = ::GetExitCodeProcess(ToHandle(process), &code);
    if (ok != FALSE && exitCode != nullptr) *exitCode = static_cast<std::uint32_t>(code);
    return ok != FALSE;
}

bool Win32Processes::TerminateProcess(ProcessHandle process, std::uint32_t exitCode) {
    return ::TerminateProcess(ToHandle(process), exitCode) != FALSE;
}

bool Win32Processes::CloseProcess(ProcessHandle process) {
    return ::CloseHandle(ToHandle(process)) != FALSE;
}

}  // namespace zel::win32
