#include "platform/posix/desktop/FixedUsKeyboard.h"

#include "platform/KeyboardLayouts.h"

namespace zel::posix {

std::int16_t FixedUsKeyboard::GetKeyState(int) { return 0; }

WindowHandle FixedUsKeyboard::GetForegroundWindow() { return WindowHandle::Null(); }

ThreadId FixedUsKeyboard::GetWindowThreadProcessId(WindowHandle, std::uint32_t* processId) {
    if (processId != nullptr) *processId = 0;
    return 0;
}

KeyboardLayout FixedUsKeyboard::GetKeyboardLayout(ThreadId) { return kLayoutUsEnglish; }

std::int16_t FixedUsKeyboard::VkKeyScanEx(char character, KeyboardLayout layout) {
    const KeyboardLayoutTable* table = FindKeyboardLayout(layout);
    return table ? LayoutVkKeyScan(*table, character) : kVkScanNone;
}

std::uint32_t FixedUsKeyboard::MapVirtualKeyEx(std::uint32_t code, std::uint32_t mapType, KeyboardLayout layout) {
    const KeyboardLayoutTable* table = FindKeyboardLayout(layout);
    return table ? LayoutMapVirtualKey(*table, code, mapType) : 0;
}

std::int32_t FixedUsKeyboard::KeyCharacter(std::uint8_t vk, std::uint16_t modifiers, bool capsLock,
                                           KeyboardLayout layout) {
    const KeyboardLayoutTable* table = FindKeyboardLayout(layout);
    return table ? LayoutKeyCharacter(*table, vk, modifiers, capsLock) : kKeyTypesNothing;
}

}  // namespace zel::posix
