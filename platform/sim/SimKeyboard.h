// Sim keyboard state and layouts. (Owner: key translation work.)
#pragma once

#include "platform/Keyboard.h"
#include "platform/sim/SimKernel.h"

namespace zel::sim {

class SimKeyboard final : public IKeyboard {
public:
    explicit SimKeyboard(SimKernel& kernel) : kernel_(kernel) {}

    std::int16_t GetKeyState(int virtualKey) override;
    WindowHandle GetForegroundWindow() override;
    ThreadId GetWindowThreadProcessId(WindowHandle window, std::uint32_t* processId) override;
    KeyboardLayout GetKeyboardLayout(ThreadId thread) override;
    std::int16_t VkKeyScanEx(char character, KeyboardLayout layout) override;
    std::uint32_t MapVirtualKeyEx(std::uint32_t code, std::uint32_t mapType, KeyboardLayout layout) override;

private:
    SimKernel& kernel_;
};

}  // namespace zel::sim
