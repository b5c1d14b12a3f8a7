/*
 * Attaches to the service's named pipe as a read-only client and prints each complete line it
 * sends until the pipe ends. The first line must be the greeting "monitor"; only after it are
 * lines passed on as output. A read may stop in the middle of a line, so the remainder is carried
 * over to the next one. The error code of a failed open chooses the message the technician sees.
 */
#include "tools/zelctl/win32/MonitorWin32.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/win32/MonitorPipe.h"
#include "tools/zelctl/ZelctlCommands.h"
#include "tools/zelctl/win32/ServiceControlWin32.h"

namespace zel::zelctl {
namespace {

constexpr DWORD kBusyWaitMs = 2000;  // for an instance while another client connects

// What an open of the pipe that failed means to the technician.
std::string OpenFailure(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
            return "monitor: ZelService is not running (it has no monitor pipe)";
        case ERROR_ACCESS_DENIED:
            return "monitor: access to the monitor pipe is denied: it needs an administrator's prompt";
        case ERROR_PIPE_BUSY:
            return "monitor: the service has " + std::to_string(win32::kMonitorPipeInstances) +
                   " monitors attached already";
        default:
            return ErrorMessage("monitor: cannot open the monitor pipe", error, ErrorText(error));
    }
}

HANDLE OpenPipe(DWORD& error) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        HANDLE pipe = ::CreateFileW(win32::kMonitorPipeName, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        error = ::GetLastError();
        // Only a busy pipe earns a second try, and only once an instance has come free within 2000
        // ms. The error is taken before the wait, so a wait that times out still reports
        // ERROR_PIPE_BUSY.
        if (error != ERROR_PIPE_BUSY || ::WaitNamedPipeW(win32::kMonitorPipeName, kBusyWaitMs) == FALSE) break;
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace

int MonitorZelService() {
    DWORD error = 0;
    HANDLE pipe = OpenPipe(error);
    if (pipe == INVALID_HANDLE_VALUE) return Fail(OpenFailure(error));
    std::string pending;  // bytes after the last complete line
    bool greeted = false;
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) == FALSE || got == 0) {
            // Saved before CloseHandle, which may change the last error.
            error = ::GetLastError();
            break;
        }
        pending.append(buffer, got);
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = pending.substr(start, end - start);
            if (!greeted) {
                if (line != "monitor") {
                    ::CloseHandle(pipe);
                    return Fail("monitor: the service's reply is not understood: " + line.substr(0, 80));
                }
                greeted = true;
                std::printf("monitoring the service on %s (Ctrl-C ends)\n", win32::kMonitorPipeDisplayName);
            } else {
                std::printf("%s\n", line.c_str());
            }
        }
        // Drops the lines already handled. With "monitor", a line break and "ab" pending, start is
        // 8 and "ab" stays; without a line break start is 0 and nothing goes.
        pending.erase(0, start);
        // Redirected output is buffered in blocks: without this, lines would show late and Ctrl-C
        // could lose them.
        std::fflush(stdout);
    }
    ::CloseHandle(pipe);
    if (!greeted) return Fail(ErrorMessage("monitor: the service closed the pipe", error, ErrorText(error)));
    std::fprintf(stderr, "zelctl: monitor ended: the service closed the pipe\n");
    return kExitOk;
}

}  // namespace zel::zelctl
