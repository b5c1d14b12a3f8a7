// Keyboard state and layouts for a desktop the daemon cannot see: no key is
// down or toggled, there is no foreground window, and every thread has the US
// English layout, answered from the shared layout tables. The key-translation
// work replaces this with the state and layouts of the X server (xkbcommon).
#pragma once

#include "platform/Keyboard.h"

namespace zel::posix {

class FixedUsKeyboard final : public IKeyboard {
public:
    std::int16_t GetKeyState(int virtualKey) override;
    WindowHandle GetForegroundWindow() override;
    ThreadId GetWindowThreadProcessId(WindowHandle window, std::uint32_t* processId) override;
    KeyboardLayout GetKeyboardLayout(ThreadId thread) override;
    std::int16_t VkKeyScanEx(char character, KeyboardLayout layout) override;
    std::uint32_t MapVirtualKeyEx(std::uint32_t code, std::uint32_t mapType, KeyboardLayout layout) override;
    std::int32_t KeyCharacter(std::uint8_t vk, std::uint16_t modifiers, bool capsLock, KeyboardLayout layout) override;
};

}  // namespace zel::posix
