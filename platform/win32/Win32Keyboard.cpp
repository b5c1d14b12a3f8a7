/*
 * Answers questions about key state, the foreground window's thread and its keyboard layout, and
 * works out which character a key types. The layout can be found by going from foreground window
 * to thread to layout, and then passed to the mapping calls. KeyCharacter builds its own key
 * state, so the keys really held do not affect its answer.
 */
#include "platform/win32/Win32Api.h"

#include "platform/win32/Win32Keyboard.h"

namespace zel::win32 {
namespace {

constexpr UINT kMapvkVkToChar = 2;           // MAPVK_VK_TO_CHAR
constexpr UINT kMapvkDeadKey = 0x80000000u;  // bit 31 of its answer: a dead key
constexpr UINT kToUnicodeKeepState = 0x4;    // leave the dead-key state alone
constexpr BYTE kDown = 0x80;
constexpr BYTE kToggled = 0x01;

// A dead key met by ToUnicodeEx may still wait for its next key (older
// systems ignore kToUnicodeKeepState): Space completes it.
void ClearDeadKey(HKL layout) {
    BYTE empty[256] = {};
    WCHAR buffer[8];
    const UINT scan = ::MapVirtualKeyExW(VK_SPACE, MAPVK_VK_TO_VSC, layout);
    // A negative result means a dead key was reported again, so Space is repeated, at most four
    // times to keep the loop bounded.
    for (int i = 0; i < 4; ++i) {
        if (::ToUnicodeEx(VK_SPACE, scan, empty, buffer, 8, kToUnicodeKeepState, layout) >= 0) break;
    }
}

}  // namespace

std::int16_t Win32Keyboard::GetKeyState(int virtualKey) { return ::GetKeyState(virtualKey); }

WindowHandle Win32Keyboard::GetForegroundWindow() { return FromNative<WindowHandle>(::GetForegroundWindow()); }

ThreadId Win32Keyboard::GetWindowThreadProcessId(WindowHandle window, std::uint32_t* processId) {
    DWORD process = 0;
    DWORD thread = ::GetWindowThreadProcessId(ToNative<HWND>(window), &process);
    if (processId != nullptr) *processId = static_cast<std::uint32_t>(process);
    return static_cast<ThreadId>(thread);
}

KeyboardLayout Win32Keyboard::GetKeyboardLayout(ThreadId thread) {
    return FromNative<KeyboardLayout>(::GetKeyboardLayout(thread));
}

std::int16_t Win32Keyboard::VkKeyScanEx(char character, KeyboardLayout layout) {
    return ::VkKeyScanExA(character, ToNative<HKL>(layout));
}

std::uint32_t Win32Keyboard::MapVirtualKeyEx(std::uint32_t code, std::uint32_t mapType, KeyboardLayout layout) {
    return ::MapVirtualKeyExA(code, mapType, ToNative<HKL>(layout));
}

// The modifier bits match the high byte of a VkKeyScanEx result: 0x100 Shift, 0x200 Ctrl, 0x400
// Alt, so AltGr is 0x600. On a US layout, vk 0x41 with 0x100 gives 65 ('A'); with Caps Lock as
// well it gives 97 ('a').
std::int32_t Win32Keyboard::KeyCharacter(std::uint8_t vk, std::uint16_t modifiers, bool capsLock,
                                         KeyboardLayout layout) {
    const HKL hkl = ToNative<HKL>(layout);
    // A key that is dead at its first level says so without any state.
    if (modifiers == 0 && (::MapVirtualKeyExW(vk, kMapvkVkToChar, hkl) & kMapvkDeadKey) != 0) return kKeyIsDead;
    BYTE state[256] = {};
    if (modifiers & 0x100) state[VK_SHIFT] = state[VK_LSHIFT] = kDown;
    if (modifiers & 0x200) state[VK_CONTROL] = state[VK_LCONTROL] = kDown;
    if (modifiers & 0x400) state[VK_MENU] = state[VK_LMENU] = kDown;
    // Caps Lock counts by its toggle bit, not by being held down.
    if (capsLock) state[VK_CAPITAL] = kToggled;
    WCHAR buffer[8] = {};
    const UINT scan = ::MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC, hkl);
    const int n = ::ToUnicodeEx(vk, scan, state, buffer, 8, kToUnicodeKeepState, hkl);
    if (n < 0) {
        ClearDeadKey(hkl);
        return kKeyIsDead;
    }
    // When several UTF-16 units come back, only the first is returned.
    return n == 0 ? kKeyTypesNothing : static_cast<std::int32_t>(buffer[0]);
}

}  // namespace zel::win32
