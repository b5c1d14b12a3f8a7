// zel-win-probe.exe: what another program on the machine can do to the
// service's sockets and windows.
//   zel-win-probe bind PORT      binds 127.0.0.1:PORT; prints "bound" (exit 0)
//                                or "refused ERROR" (exit 1)
//   zel-win-probe windows CLASS  prints "toplevel=N message=M": the windows of
//                                that class among the top-level windows
//                                (EnumWindows) and among the message-only
//                                windows (FindWindowEx with HWND_MESSAGE)
//   zel-win-probe config SERVICE the service's configuration in the words of
//                                `sc qc` and `sc qfailure` (which Wine's sc
//                                lacks): START_TYPE, DEPENDENCIES,
//                                DESCRIPTION, RESET_PERIOD, FAILURE_ACTIONS
#include "platform/win32/Win32Api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Answers one question per run about the machine as an ordinary program sees it, and gives the
// result on stdout and in the exit code. main picks the probe from the first argument and passes
// the second on as text or, for a port, as a number. The probes share no state and each releases
// the sockets or service handles it opened once its answer is printed or known. No socket option
// is set before bind, so the port answer is the one a plain program would get.
int Bind(unsigned port) {
    WSADATA data;
    if (WSAStartup(0x0202, &data) != 0) {
        std::printf("no sockets\n");
        return 2;
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result = bind(s, reinterpret_cast<const sockaddr*>(&address), static_cast<int>(sizeof address));
    // The error is read before closesocket and WSACleanup, since either may replace the thread's
    // last socket error. It is printed only when bind failed.
    int error = WSAGetLastError();
    closesocket(s);
    WSACleanup();
    if (result == 0) {
        std::printf("bound\n");
        return 0;
    }
    std::printf("refused %d\n", error);
    return 1;
}

struct ClassCount {
    const char* className;
    int count;
};

// EnumWindows hands the LPARAM through unchanged, so it carries the address of the caller's
// ClassCount. The name must match in full and in case. TRUE is returned for a match too, because
// FALSE would end the enumeration at the first window.
BOOL CALLBACK CountTopLevel(HWND window, LPARAM parameter) {
    auto* wanted = reinterpret_cast<ClassCount*>(parameter);
    char name[256];
    if (GetClassNameA(window, name, sizeof name) > 0 && std::strcmp(name, wanted->className) == 0) ++wanted->count;
    return TRUE;
}

int CountTopLevelWindows(const char* className) {
    ClassCount wanted{className, 0};
    // EnumWindows returns only after the last callback, so a pointer to a local is valid for the
    // whole walk.
    EnumWindows(CountTopLevel, reinterpret_cast<LPARAM>(&wanted));
    return wanted.count;
}

int CountMessageWindows(HWND parent, const char* className) {
    int count = 0;
    // Each call resumes after the window found before, and nullptr starts at the first child. Two
    // matching windows take three calls, the last one returning nullptr. Passing nullptr again
    // inside the loop would find the first window forever.
    for (HWND window = FindWindowExA(parent, nullptr, className, nullptr); window != nullptr;
         window = FindWindowExA(parent, window, className, nullptr)) {
        ++count;
    }
    return count;
}

const char* StartTypeName(DWORD type) {
    switch (type) {
        case SERVICE_BOOT_START:
            return "BOOT_START";
        case SERVICE_SYSTEM_START:
            return "SYSTEM_START";
        case SERVICE_AUTO_START:
            return "AUTO_START";
        case SERVICE_DEMAND_START:
            return "DEMAND_START";
        case SERVICE_DISABLED:
            return "DISABLED";
        default:
            return "UNKNOWN";
    }
}

// Returns 1 only when the manager or the service cannot be opened. A query that fails later leaves
// its lines out or prints an error, and the result is still 0, so callers must read the text.
int Config(const char* name) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager != nullptr ? OpenServiceA(manager, name, SERVICE_QUERY_CONFIG) : nullptr;
    if (service == nullptr) {
        std::printf("cannot open %s: error %lu\n", name, GetLastError());
        return 1;
    }
    // Each query writes a structure followed by the strings and arrays its pointers refer to, all
    // in this one buffer. The alignment suits those pointers. Every answer must be printed before
    // the next query overwrites it.
    alignas(8) static BYTE buffer[8192];
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
    if (QueryServiceConfigA(service, config, sizeof buffer, &needed)) {
        bool delayed = false;
        // This goes into its own structure because config and its strings still occupy the buffer
        // and are printed below. If the query fails, the service counts as not delayed.
        SERVICE_DELAYED_AUTO_START_INFO info{};
        if (QueryServiceConfig2A(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, reinterpret_cast<BYTE*>(&info),
                                 sizeof info, &needed)) {
            delayed = info.fDelayedAutostart != FALSE;
        }
        std::printf("TYPE : %lx\n", config->dwServiceType);
        std::printf("START_TYPE : %lu %s%s\n", config->dwStartType, StartTypeName(config->dwStartType),
                    delayed ? " (DELAYED)" : "");
        std::printf("BINARY_PATH_NAME : %s\n", config->lpBinaryPathName);
        // The names lie one after another, each ended by a zero, with an empty name last. For
        // "A\0BC\0\0" the step is 2 to reach BC, then 3 to reach the empty name, which stops the
        // loop. No dependencies means no line.
        for (const char* d = config->lpDependencies; d != nullptr && *d != '\0'; d += std::strlen(d) + 1) {
            std::printf("DEPENDENCIES : %s\n", d);
        }
    } else {
        std::printf("QueryServiceConfig failed: error %lu\n", GetLastError());
    }
    if (QueryServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, buffer, sizeof buffer, &needed)) {
        const char* text = reinterpret_cast<SERVICE_DESCRIPTIONA*>(buffer)->lpDescription;
        std::printf("DESCRIPTION : %s\n", text != nullptr ? text : "");
    }
    if (QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer, sizeof buffer, &needed)) {
        auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSA*>(buffer);
        std::printf("RESET_PERIOD (in seconds) : %lu\n", failure->dwResetPeriod);
        // With no actions configured the loop prints nothing, so only the reset period appears.
        for (DWORD i = 0; i < failure->cActions; ++i) {
            const SC_ACTION& action = failure->lpsaActions[i];
            std::printf("FAILURE_ACTIONS : %s -- Delay = %lu milliseconds.\n",
                        action.Type == SC_ACTION_RESTART ? "RESTART" : "OTHER", action.Delay);
        }
    } else {
        std::printf("FAILURE_ACTIONS unreadable: error %lu\n", GetLastError());
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "bind") == 0) return Bind(static_cast<unsigned>(std::atoi(argv[2])));
    if (argc == 3 && std::strcmp(argv[1], "windows") == 0) {
        std::printf("toplevel=%d message=%d\n", CountTopLevelWindows(argv[2]),
                    CountMessageWindows(HWND_MESSAGE, argv[2]));
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "config") == 0) return Config(argv[2]);
    std::fprintf(stderr, "usage: zel-win-probe bind PORT | windows CLASS | config SERVICE\n");
    return 2;
}
