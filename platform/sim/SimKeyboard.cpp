/*
 * Answers keyboard queries from state that a test sets beforehand, and logs each query with its
 * answer. Key states, the foreground window and the layout of each thread sit in maps under one
 * mutex, which is released before the kernel is called. Character and key-code questions use none
 * of that state: they look up the table for the layout passed in, so a caller normally gets the
 * window, its thread and that thread's layout first.
 */
#include "platform/sim/SimKeyboard.h"

#include <cstdio>
#include <string>

#include "platform/sim/SimText.h"

namespace zel::sim {

std::int16_t SimKeyboard::GetKeyState(int virtualKey) {
    std::uint16_t state = 0;
    {
        std::lock_guard lock(mutex_);
        auto down = down_.find(virtualKey);
        // Sets the sign bit, so a pressed key reads as negative. A key both down and toggled gives
        // 0xFF81, which is -127. Keys never set count as up and untoggled.
        if (down != down_.end() && down->second) state |= 0xFF80;
        auto toggled = toggled_.find(virtualKey);
        if (toggled != toggled_.end() && toggled->second) state |= 0x0001;
    }
    kernel_.Record("Keyboard.GetKeyState " + Hex(static_cast<std::uintptr_t>(virtualKey)) + " -> " + Hex(state));
    return static_cast<std::int16_t>(state);
}

WindowHandle SimKeyboard::GetForegroundWindow() {
    WindowHandle window;
    {
        std::lock_guard lock(mutex_);
        window = foreground_;
    }
    kernel_.Record("Keyboard.GetForegroundWindow -> " + Hex(window.value));
    return window;
}

ThreadId SimKeyboard::GetWindowThreadProcessId(WindowHandle window, std::uint32_t* processId) {
    ThreadId thread = 0;
    {
        std::lock_guard lock(mutex_);
        auto found = windowOwners_.find(window.value);
        if (found != windowOwners_.end()) thread = found->second;
    }
    // An owner set along with the foreground window wins; otherwise the kernel is asked, which
    // covers windows made by CreateWindow.
    if (thread == 0 && !(window == WindowHandle::Null())) thread = kernel_.WindowThread(window);
    // Threads share the single process id 1; 0 means that no owner was found.
    if (processId != nullptr) *processId = thread != 0 ? 1 : 0;
    kernel_.Record("Keyboard.GetWindowThreadProcessId " + Hex(window.value) + " -> " + std::to_string(thread));
    return thread;
}

KeyboardLayout SimKeyboard::GetKeyboardLayout(ThreadId thread) {
    // Zero stands for the calling thread, though the log line keeps the zero that was passed.
    const ThreadId of = thread != 0 ? thread : kernel_.CurrentThreadId();
    KeyboardLayout layout;
    {
        std::lock_guard lock(mutex_);
        auto found = layouts_.find(of);
        layout = found != layouts_.end() ? found->second : defaultLayout_;
    }
    kernel_.Record("Keyboard.GetKeyboardLayout " + std::to_string(thread) + " -> " + Hex(layout.value));
    return layout;
}

std::int16_t SimKeyboard::VkKeyScanEx(char character, KeyboardLayout layout) {
    const KeyboardLayoutTable* table = FindKeyboardLayout(layout);
    // An unknown layout gets the same answer as a character with no key, not an error.
    const std::int16_t answer = table != nullptr ? LayoutVkKeyScan(*table, character) : kVkScanNone;
    // The cast to unsigned char keeps a character above 0x7F from being sign-extended in the log.
    kernel_.Record("Keyboard.VkKeyScanEx " + Hex(static_cast<unsigned char>(character)) + " " + Hex(layout.value) +
                   " -> " + Hex(static_cast<std::uint16_t>(answer)));
    return answer;
}

std::uint32_t SimKeyboard::MapVirtualKeyEx(std::uint32_t code, std::uint32_t mapType, KeyboardLayout layout) {
    const KeyboardLayoutTable* table = FindKeyboardLayout(layout);
    // Zero is also the answer for an unknown layout.
    const std::uint32_t answer = table != nullptr ? LayoutMapVirtualKey(*table, code, mapType) : 0;
    kernel_.Record("Keyboard.MapVirtualKeyEx " + Hex(code) + " " + std::to_string(mapType) + " " + Hex(layout.value) +
                   " -> " + Hex(answer));
    return answer;
}

std::int32_t SimKeyboard::KeyCharacter(std::uint8_t vk, std::uint16_t modifiers, bool capsLock, KeyboardLayout layout) {
    const KeyboardLayoutTable* table = FindKeyboardLayout(layout);
    // Modifiers and caps lock come from the arguments, so keys set through SetKeyDown or
    // SetKeyToggled have no effect here.
    const std::int32_t answer = table != nullptr ? LayoutKeyCharacter(*table, vk, modifiers, capsLock) : 0;
    kernel_.Record("Keyboard.KeyCharacter " + Hex(vk) + " " + Hex(modifiers) + (capsLock ? " caps " : " ") +
                   Hex(layout.value) + " -> " + std::to_string(answer));
    return answer;
}

void SimKeyboard::SetKeyDown(int virtualKey, bool down) {
    std::lock_guard lock(mutex_);
    down_[virtualKey] = down;
}

void SimKeyboard::SetKeyToggled(int virtualKey, bool toggled) {
    std::lock_guard lock(mutex_);
    toggled_[virtualKey] = toggled;
}

void SimKeyboard::SetForegroundWindow(WindowHandle window, ThreadId owner) {
    std::lock_guard lock(mutex_);
    foreground_ = window;
    // Owners of earlier foreground windows are kept, so they can still be looked up. An owner of 0
    // leaves the answer to the kernel.
    if (!(window == WindowHandle::Null())) windowOwners_[window.value] = owner;
}

void SimKeyboard::SetThreadLayout(ThreadId thread, KeyboardLayout layout) {
    std::lock_guard lock(mutex_);
    layouts_[thread] = layout;
}

void SimKeyboard::SetDefaultLayout(KeyboardLayout layout) {
    std::lock_guard lock(mutex_);
    // Takes effect at the next lookup for threads without a layout of their own.
    defaultLayout_ = layout;
}

}  // namespace zel::sim
