// zel-keylog-window.exe LOGFILE [SECONDS]: a small visible window that writes
// every key message it receives to LOGFILE, one line each, flushed at once:
//   ready
//   WM_KEYDOWN vk=0x41 scan=0x1e
//   WM_CHAR code=0x61
//   WM_KEYUP vk=0x41 scan=0x9e
// Key down and up lines end in " t=MICROSECONDS" (the performance counter at
// receipt), so that the pause between input records can be measured.
// It keeps itself in the foreground (the service's input goes to the
// foreground window) and closes after SECONDS (default 60).
#include "platform/win32/Win32Api.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

std::FILE* g_log = nullptr;

void Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(g_log, format, args);
    va_end(args);
    std::fputc('\n', g_log);
    std::fflush(g_log);
}

long long NowMicroseconds() {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return now.QuadPart / frequency.QuadPart * 1000000 +
           now.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart;
}

unsigned ScanOf(LPARAM lParam) { return static_cast<unsigned>((lParam >> 16) & 0xFF); }

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_KEYDOWN:
            Log("WM_KEYDOWN vk=0x%02x scan=0x%02x t=%lld", static_cast<unsigned>(wParam), ScanOf(lParam),
                NowMicroseconds());
            return 0;
        case WM_KEYUP:
            Log("WM_KEYUP vk=0x%02x scan=0x%02x t=%lld", static_cast<unsigned>(wParam), ScanOf(lParam),
                NowMicroseconds());
            return 0;
        case WM_CHAR:
            Log("WM_CHAR code=0x%02x", static_cast<unsigned>(wParam));
            return 0;
        case WM_TIMER:
            if (wParam == 1) {
                DestroyWindow(window);
            } else if (GetForegroundWindow() != window) {
                SetForegroundWindow(window);
                SetFocus(window);
            }
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcA(window, message, wParam, lParam);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: zel-keylog-window LOGFILE [SECONDS]\n");
        return 2;
    }
    g_log = std::fopen(argv[1], "w");
    if (g_log == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    if (seconds <= 0) seconds = 60;

    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    windowClass.lpszClassName = "ZelKeyLogWindow";
    if (RegisterClassA(&windowClass) == 0) return 1;

    HWND window = CreateWindowExA(0, windowClass.lpszClassName, "ZelService key log", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                  40, 40, 320, 200, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return 1;
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    SetForegroundWindow(window);
    SetFocus(window);
    SetTimer(window, 1, static_cast<UINT>(seconds) * 1000u, nullptr);
    SetTimer(window, 2, 200, nullptr);
    Log("ready");

    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    std::fclose(g_log);
    return 0;
}
