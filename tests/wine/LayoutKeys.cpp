// zel-layout-keys.exe LAYOUT: types every character code of the key table
// through the key translation and the Win32 platform into a window of its
// own, in plain, shift-latched, Shift-held, Caps Lock, symbol and
// symbol-with-Caps-Lock contexts, and checks the characters the window receives (WM_CHAR; a dead
// key and the Space after it give one character). LAYOUT ("us", "intl",
// "de", "fr", "ru") names the layout Wine was started on, for the lines it
// prints. Prints one line per mismatch, a "gap" line where Wine cannot show
// the character, and a summary; the exit status is the number of
// mismatches.
#include "platform/win32/Win32Api.h"

#include <cstdio>
#include <string>

#include "keys/KeyAssignments.h"
#include "keys/KeyTable.h"
#include "keys/MouseSettings.h"
#include "platform/win32/Win32Platform.h"

namespace {

enum Context { kPlain, kShifted, kShiftHeld, kCaps, kSymbol, kCapsSymbol };
const char* const kContextNames[] = {"plain", "shifted", "shift held", "caps", "symbol", "caps+symbol"};

std::wstring g_chars;
std::string g_keys;  // the key messages, for a mismatch's line
bool g_marker = false;
constexpr WPARAM kMarkerKey = 0x87;  // VK_F24: types nothing

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_KEYDOWN:
        case WM_KEYUP:
        case WM_DEADCHAR: {
            if (message == WM_KEYDOWN && wParam == kMarkerKey) {
                g_marker = true;
                return 0;
            }
            char part[24];
            std::snprintf(part, sizeof part, " %s%02x",
                          message == WM_KEYDOWN ? "+"
                          : message == WM_KEYUP ? "-"
                                                : "dead:",
                          static_cast<unsigned>(wParam));
            if (wParam != kMarkerKey) g_keys += part;
            return 0;
        }
        case WM_CHAR:
            g_chars += static_cast<wchar_t>(wParam);
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

void SendKey(WORD vk, bool pressed) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = pressed ? 0 : KEYEVENTF_KEYUP;
    SendInput(1, &input, sizeof input);
}

// The characters the window got since the last call: up to the marker key.
std::wstring Received() {
    SendKey(kMarkerKey, true);
    SendKey(kMarkerKey, false);
    g_marker = false;
    const DWORD deadline = GetTickCount() + 5000;
    MSG msg;
    while (!g_marker && GetTickCount() < deadline) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (!g_marker) MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
    // What the marker's release and the last key still bring.
    for (int i = 0; i < 3; ++i) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(5);
    }
    std::wstring got;
    got.swap(g_chars);
    return got;
}

std::string Hex(const std::wstring& text) {
    std::string out;
    char part[12];
    for (wchar_t c : text) {
        std::snprintf(part, sizeof part, out.empty() ? "%04x" : " %04x", static_cast<unsigned>(c));
        out += part;
    }
    return out.empty() ? "nothing" : out;
}

}  // namespace

int main(int argc, char** argv) {
    const char* layout = argc > 1 ? argv[1] : "us";
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"ZelLayoutKeys";
    if (RegisterClassW(&windowClass) == 0) return 100;
    HWND window =
        CreateWindowExW(0, windowClass.lpszClassName, L"ZelService layout keys", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40,
                        40, 320, 200, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return 100;
    ShowWindow(window, SW_SHOW);
    SetForegroundWindow(window);
    SetFocus(window);
    Received();

    zel::win32::Win32Platform win32;
    zel::CMouseSettings mouse(win32.settings);
    zel::CKeyTable table(win32.platform, mouse);
    auto tap = [&](int code) {
        table.Dispatch(static_cast<std::uint8_t>(code));
        table.Dispatch(static_cast<std::uint8_t>(code | 0x80));
    };

    int failures = 0;
    int gaps = 0;
    int cases = 0;
    for (int context = kPlain; context <= kCapsSymbol; ++context) {
        const bool caps = context == kCaps || context == kCapsSymbol;
        const bool capsOn = (GetKeyState(VK_CAPITAL) & 1) != 0;
        if (caps != capsOn) {
            SendKey(VK_CAPITAL, true);
            SendKey(VK_CAPITAL, false);
        }
        Received();
        for (const zel::KeyAssignment& a : zel::kKeyAssignments) {
            if (a.keyClass != zel::KeyClass::Ascii) continue;
            if (context == kShifted) tap(78);
            if (context == kShiftHeld) {
                // Down in this thread's key state before the key comes.
                SendKey(VK_SHIFT, true);
                Received();
            }
            if (context == kSymbol || context == kCapsSymbol) tap(57);
            tap(a.code);
            if (context == kShiftHeld) SendKey(VK_SHIFT, false);
            const char label = context == kPlain                                                  ? a.normalChar
                               : context == kShifted || context == kShiftHeld || context == kCaps ? a.shiftChar
                                                                                                  : a.symbolChar;
            const std::wstring want(1, static_cast<wchar_t>(static_cast<unsigned char>(label)));
            g_keys.clear();
            const std::wstring got = Received();
            ++cases;
            // Wine takes injected Ctrl+Alt for Ctrl and Alt, never for AltGr,
            // and its layouts, made from the X keymap, put characters on AltGr
            // that Windows types otherwise (US International: ' " on AltGr).
            if (got.empty() && g_keys.find("+11 +12") != std::string::npos) {
                ++gaps;
                std::printf("gap %s code %d %s: Wine types nothing for Ctrl+Alt+key (want %s)\n", layout, int{a.code},
                            kContextNames[context], Hex(want).c_str());
                continue;
            }
            if (got != want) {
                ++failures;
                std::printf("%s code %d %s: want %s got %s (keys%s)\n", layout, int{a.code}, kContextNames[context],
                            Hex(want).c_str(), Hex(got).c_str(), g_keys.c_str());
            }
        }
    }
    if ((GetKeyState(VK_CAPITAL) & 1) != 0) {
        SendKey(VK_CAPITAL, true);
        SendKey(VK_CAPITAL, false);
    }
    std::printf("%s: %d of %d cases typed their label, %d mismatches, %d gaps\n", layout, cases - failures - gaps,
                cases, failures, gaps);
    std::fflush(stdout);
    DestroyWindow(window);
    return failures;
}
