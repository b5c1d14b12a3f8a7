/*
 * Gathers keyboard and mouse events in a fixed array and injects them in the order they were
 * added. Each add method that accepts its event fills the slot at count and ends in Stored, which
 * sends the batch once it is full. Sending moves the calling thread to the input desktop opened by
 * the constructor and afterwards puts it back on its former one. Whatever remains goes out in the
 * destructor, so events may not reach the system until the batch leaves scope.
 */
#include "keys/InputBatch.h"

#include "platform/MonitorText.h"

namespace zel {
namespace {

struct ButtonFlags {
    std::uint32_t down;
    std::uint32_t up;
};
// Indexed by button number: 0 left, 1 middle, 2 right.
constexpr ButtonFlags kButtonFlags[] = {
    {kMouseeventfLeftDown, kMouseeventfLeftUp},
    {kMouseeventfMiddleDown, kMouseeventfMiddleUp},
    {kMouseeventfRightDown, kMouseeventfRightUp},
};

}  // namespace

CInputBatch::CInputBatch(Platform& platform, KeyboardLayout layout)
    : platform(platform), layout(layout), desktop(platform.input.OpenInputDesktop(0, false, kInputDesktopAccess)) {}

CInputBatch::~CInputBatch() {
    // Must come before the close, because Send uses the desktop handle.
    Send();
    platform.input.CloseDesktop(desktop);
}

void CInputBatch::AddKey(std::uint8_t vk, bool extended, bool pressed) {
    const std::uint32_t scan = platform.keyboard.MapVirtualKeyEx(vk, kMapvkVkToVsc, layout);
    const std::uint8_t s = static_cast<std::uint8_t>(scan & 0xFF);
    // The layout has no scan code for this key, so nothing is added.
    if (s == 0) return;
    // Bit 7 of the scan code marks a release: 0x1E stays 0x1E when pressed and becomes 0x9E when
    // released.
    AddKeyRecord(vk, pressed ? (s & 0x7F) : (s | 0x80), extended, pressed);
}

// Skips the layout lookup, so a key without a scan code is still sent, with scan 0.
void CInputBatch::AddOemKey(std::uint8_t vk, bool extended, bool pressed) { AddKeyRecord(vk, 0, extended, pressed); }

void CInputBatch::AddCharacter(std::uint16_t character, bool pressed) {
    InputRecord& record = records[count];
    record = InputRecord();
    record.type = kInputKeyboard;
    record.ki = KeyboardInput();
    record.ki.wScan = character;
    record.ki.dwFlags = kKeyeventfUnicode | (pressed ? 0 : kKeyeventfKeyUp);
    Stored();
}

void CInputBatch::AddKeyRecord(std::uint8_t vk, std::uint16_t scan, bool extended, bool pressed) {
    InputRecord& record = records[count];
    record = InputRecord();
    record.type = kInputKeyboard;
    record.ki = KeyboardInput();
    record.ki.wVk = vk;
    record.ki.wScan = scan;
    record.ki.dwFlags = (extended ? kKeyeventfExtendedKey : 0) | (pressed ? 0 : kKeyeventfKeyUp);
    Stored();
}

void CInputBatch::AddMouseButton(bool pressed, std::int32_t button) {
    if (button < 0 || button > 2) return;
    InputRecord& record = records[count];
    record = InputRecord();
    record.type = kInputMouse;
    record.mi.dwFlags = pressed ? kButtonFlags[button].down : kButtonFlags[button].up;
    Stored();
}

void CInputBatch::AddMouseMove(std::int32_t dx, std::int32_t dy) {
    InputRecord& record = records[count];
    record = InputRecord();
    record.type = kInputMouse;
    record.mi.dx = dx;
    record.mi.dy = dy;
    record.mi.dwFlags = kMouseeventfMove;
    Stored();
}

void CInputBatch::Stored() {
    // Sending at capacity resets count, which keeps the next slot within the array.
    if (++count == kCapacity) Send();
}

void CInputBatch::Send() {
    // Avoids a needless desktop switch, for example when the destructor follows a full flush.
    if (count == 0) return;
    const DesktopHandle saved = platform.input.GetThreadDesktop(platform.threads.GetCurrentThreadId());
    platform.input.SetThreadDesktop(desktop);
    for (std::int32_t i = 0; i < count; ++i) {
        PublishRecord(platform.monitor, records[i]);
        platform.input.SendInput(1, &records[i]);
        platform.threads.Sleep(1);
    }
    platform.input.SetThreadDesktop(saved);
    count = 0;
}

}  // namespace zel
