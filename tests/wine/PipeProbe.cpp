// zel-pipe-probe.exe NAMEPART: a foreign program against the input agent's
// pipe. It tries to open the pipe for writing and for reading, and to make a
// second instance of it, and prints one line per try:
//   open-write error 231
//   open-read error 231
//   create error 231
// "opened" or "created" instead of an error means the pipe let it in; after
// an open for writing it writes one key message (code 63) and says so.
#include "platform/win32/Win32Api.h"

#include <cstdio>
#include <cwchar>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zel-pipe-probe NAMEPART\n");
        return 2;
    }
    wchar_t name[128];
    std::swprintf(name, 128, L"\\\\.\\pipe\\ZelService.agent.%hs", argv[1]);

    const DWORD access[] = {GENERIC_WRITE, GENERIC_READ};
    const char* labels[] = {"open-write", "open-read"};
    for (int i = 0; i < 2; ++i) {
        HANDLE h = ::CreateFileW(name, access[i], 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            std::printf("%s error %lu\n", labels[i], ::GetLastError());
            continue;
        }
        std::printf("%s opened\n", labels[i]);
        if (access[i] == GENERIC_WRITE) {
            const unsigned char key[2] = {1, 63};
            DWORD written = 0;
            const BOOL ok = ::WriteFile(h, key, sizeof key, &written, nullptr);
            std::printf("write %s %lu\n", ok ? "done" : "error", ok ? written : ::GetLastError());
        }
        ::CloseHandle(h);
    }
    HANDLE second =
        ::CreateNamedPipeW(name, PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 64, 64, 0, nullptr);
    if (second == INVALID_HANDLE_VALUE) {
        std::printf("create error %lu\n", ::GetLastError());
    } else {
        std::printf("create created\n");
        ::CloseHandle(second);
    }
    std::fflush(stdout);
    return 0;
}
