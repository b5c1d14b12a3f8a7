// Input delivery and desktops: the narrow sink behind which sit SendInput,
// XTest, uinput and the recorder.
#pragma once

#include "platform/Types.h"

namespace zel {

inline constexpr std::uint32_t kInputMouse = 0;     // INPUT_MOUSE
inline constexpr std::uint32_t kInputKeyboard = 1;  // INPUT_KEYBOARD

inline constexpr std::uint32_t kKeyeventfExtendedKey = 0x0001;
inline constexpr std::uint32_t kKeyeventfKeyUp = 0x0002;
// The record carries a character in wScan (UTF-16) and virtual key 0; the
// system delivers it as VK_PACKET, whatever the layout.
inline constexpr std::uint32_t kKeyeventfUnicode = 0x0004;

inline constexpr std::uint32_t kMouseeventfMove = 0x0001;
inline constexpr std::uint32_t kMouseeventfLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseeventfLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseeventfRightDown = 0x0008;
inline constexpr std::uint32_t kMouseeventfRightUp = 0x0010;
inline constexpr std::uint32_t kMouseeventfMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseeventfMiddleUp = 0x0040;

// The access OpenInputDesktop is asked for: GENERIC_WRITE and every
// desktop-specific right except DESKTOP_JOURNALRECORD.
inline constexpr std::uint32_t kInputDesktopAccess = 0x400001EF;

struct KeyboardInput {
    std::uint16_t wVk = 0;
    std::uint16_t wScan = 0;
    std::uint32_t dwFlags = 0;
    std::uint32_t time = 0;
    std::uintptr_t dwExtraInfo = 0;
};

struct MouseInput {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::uint32_t mouseData = 0;
    std::uint32_t dwFlags = 0;
    std::uint32_t time = 0;
    std::uintptr_t dwExtraInfo = 0;
};

// INPUT: a keyboard or a mouse record.
struct InputRecord {
    std::uint32_t type = kInputKeyboard;
    union {
        MouseInput mi;
        KeyboardInput ki;
    };
    InputRecord() : mi() {}
};

class IInput {
public:
    virtual ~IInput() = default;

    // OpenInputDesktop(flags, inherit, access): null on failure.
    virtual DesktopHandle OpenInputDesktop(std::uint32_t flags, bool inherit, std::uint32_t access) = 0;
    virtual bool CloseDesktop(DesktopHandle desktop) = 0;
    virtual DesktopHandle GetThreadDesktop(ThreadId thread) = 0;
    virtual bool SetThreadDesktop(DesktopHandle desktop) = 0;
    // SendInput(count, records, sizeof(INPUT)): the number of records inserted.
    virtual std::uint32_t SendInput(std::uint32_t count, const InputRecord* records) = 0;
};

}  // namespace zel
