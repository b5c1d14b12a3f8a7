// Keyboard layouts and the keyboard state: what the key translation asks of
// the desktop before it decides which records to send.
#pragma once

#include "platform/Types.h"

namespace zel {

inline constexpr int kVkShift = 0x10;
inline constexpr int kVkCapital = 0x14;
inline constexpr int kVkNumLock = 0x90;

inline constexpr std::uint32_t kMapvkVkToVsc = 0;  // MAPVK_VK_TO_VSC

// KeyCharacter answers besides a character: the key types nothing in that
// state, or it is a dead key there (it types nothing and changes the next key).
inline constexpr std::int32_t kKeyTypesNothing = 0;
inline constexpr std::int32_t kKeyIsDead = -1;

class IKeyboard {
public:
    virtual ~IKeyboard() = default;

    // GetKeyState: bit 0x8000 (and 0x80 of the low byte) down, bit 0x01 toggled.
    virtual std::int16_t GetKeyState(int virtualKey) = 0;
    virtual WindowHandle GetForegroundWindow() = 0;
    // GetWindowThreadProcessId: the window's thread, 0 for no window.
    virtual ThreadId GetWindowThreadProcessId(WindowHandle window, std::uint32_t* processId) = 0;
    // GetKeyboardLayout: thread 0 means the calling thread.
    virtual KeyboardLayout GetKeyboardLayout(ThreadId thread) = 0;
    // VkKeyScanExA: low byte the virtual key, 0x100 Shift, 0x200 Ctrl,
    // 0x400 Alt; 0xFFFF (-1) when the layout cannot type the character.
    virtual std::int16_t VkKeyScanEx(char character, KeyboardLayout layout) = 0;
    // MapVirtualKeyExA(code, mapType, layout): 0 when there is no mapping.
    virtual std::uint32_t MapVirtualKeyEx(std::uint32_t code, std::uint32_t mapType, KeyboardLayout layout) = 0;
    // What the key of virtual key `vk` types in a keyboard state holding only
    // `modifiers` (the VkKeyScanExA bits 0x100 Shift, 0x200 Ctrl, 0x400 Alt)
    // and, with `capsLock`, Caps Lock toggled (ToUnicodeEx on such a state,
    // leaving no dead-key state behind): the character as UTF-16,
    // kKeyIsDead for a dead key, kKeyTypesNothing otherwise.
    virtual std::int32_t KeyCharacter(std::uint8_t vk, std::uint16_t modifiers, bool capsLock,
                                      KeyboardLayout layout) = 0;
};

}  // namespace zel
