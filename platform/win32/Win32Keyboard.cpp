#include "platform/win32/Win32Api.h"

#include "platform/win32/Win32Keyboard.h"

namespace zel::win32 {

std::int16_t Win32Keyboard::GetKeyState(int virtualKey) {
    return ::GetKeyState(virtualKey);
}

WindowHandle Win32Keyboard::GetForegroundWindow() {
    return FromNative<WindowHandle>(::GetForegroundWindow());
}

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

}  // namespace zel::win32
