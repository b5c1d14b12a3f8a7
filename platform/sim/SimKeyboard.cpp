#include "platform/sim/SimKeyboard.h"

namespace zel::sim {

std::int16_t SimKeyboard::GetKeyState(int) { return 0; }
WindowHandle SimKeyboard::GetForegroundWindow() { return WindowHandle::Null(); }
ThreadId SimKeyboard::GetWindowThreadProcessId(WindowHandle, std::uint32_t*) { return 0; }
KeyboardLayout SimKeyboard::GetKeyboardLayout(ThreadId) { return KeyboardLayout(0x04090409); }
std::int16_t SimKeyboard::VkKeyScanEx(char, KeyboardLayout) { return -1; }
std::uint32_t SimKeyboard::MapVirtualKeyEx(std::uint32_t, std::uint32_t, KeyboardLayout) { return 0; }

}  // namespace zel::sim
