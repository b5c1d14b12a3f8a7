// Sim keyboard: the keyboard state, the foreground window and the threads'
// keyboard layouts are set by the test; VkKeyScanEx and MapVirtualKeyEx answer
// from the US English and German layout tables. Every call goes into the
// kernel's call log.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/Keyboard.h"
#include "platform/KeyboardLayouts.h"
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
    std::int32_t KeyCharacter(std::uint8_t vk, std::uint16_t modifiers, bool capsLock, KeyboardLayout layout) override;

    // The keyboard state GetKeyState reports: down gives 0xFF80, toggled 0x0001.
    void SetKeyDown(int virtualKey, bool down);
    void SetKeyToggled(int virtualKey, bool toggled);
    void SetShiftDown(bool down) { SetKeyDown(kVkShift, down); }
    void SetCapsLock(bool on) { SetKeyToggled(kVkCapital, on); }
    void SetNumLock(bool on) { SetKeyToggled(kVkNumLock, on); }

    // The foreground window and the thread that owns it; a null window: none.
    void SetForegroundWindow(WindowHandle window, ThreadId owner);
    // A thread's keyboard layout; a thread without one has the default layout,
    // US English unless set otherwise.
    void SetThreadLayout(ThreadId thread, KeyboardLayout layout);
    void SetDefaultLayout(KeyboardLayout layout);

private:
    SimKernel& kernel_;
    mutable std::mutex mutex_;
    std::map<int, bool> down_;
    std::map<int, bool> toggled_;
    WindowHandle foreground_;
    std::map<std::uintptr_t, ThreadId> windowOwners_;
    std::map<ThreadId, KeyboardLayout> layouts_;
    KeyboardLayout defaultLayout_ = kLayoutUsEnglish;
};

}  // namespace zel::sim
