/*
 * Injects input by converting portable records to system INPUT structures, and wraps the desktop
 * calls. A thread's input goes to the desktop it is attached to, so a desktop is opened and set on
 * the thread before sending. Handles from OpenInputDesktop need closing; those from
 * GetThreadDesktop do not.
 */
#include "platform/win32/Win32Api.h"

#include "platform/win32/Win32Input.h"

namespace zel::win32 {
namespace {

INPUT ToNativeInput(const InputRecord& record) {
    INPUT native{};
    native.type = record.type;
    // The keyboard and mouse parts share a union, so only the one named by the type is filled. A
    // type other than keyboard takes the mouse branch.
    if (record.type == kInputKeyboard) {
        native.ki.wVk = record.ki.wVk;
        native.ki.wScan = record.ki.wScan;
        native.ki.dwFlags = record.ki.dwFlags;
        native.ki.time = record.ki.time;
        native.ki.dwExtraInfo = record.ki.dwExtraInfo;
    } else {
        native.mi.dx = record.mi.dx;
        native.mi.dy = record.mi.dy;
        native.mi.mouseData = record.mi.mouseData;
        native.mi.dwFlags = record.mi.dwFlags;
        native.mi.time = record.mi.time;
        native.mi.dwExtraInfo = record.mi.dwExtraInfo;
    }
    return native;
}

}  // namespace

DesktopHandle Win32Input::OpenInputDesktop(std::uint32_t flags, bool inherit, std::uint32_t access) {
    return FromNative<DesktopHandle>(::OpenInputDesktop(flags, inherit ? TRUE : FALSE, access));
}

bool Win32Input::CloseDesktop(DesktopHandle desktop) { return ::CloseDesktop(ToNative<HDESK>(desktop)) != FALSE; }

DesktopHandle Win32Input::GetThreadDesktop(ThreadId thread) {
    return FromNative<DesktopHandle>(::GetThreadDesktop(thread));
}

bool Win32Input::SetThreadDesktop(DesktopHandle desktop) {
    return ::SetThreadDesktop(ToNative<HDESK>(desktop)) != FALSE;
}

std::uint32_t Win32Input::SendInput(std::uint32_t count, const InputRecord* records) {
    // Converted in stack-sized chunks; the input batch never sends more than 16.
    constexpr std::uint32_t kChunk = 16;
    INPUT native[kChunk];
    std::uint32_t inserted = 0;
    for (std::uint32_t done = 0; done < count;) {
        std::uint32_t n = count - done < kChunk ? count - done : kChunk;
        for (std::uint32_t i = 0; i < n; ++i) native[i] = ToNativeInput(records[done + i]);
        UINT sent = ::SendInput(n, native, static_cast<int>(sizeof(INPUT)));
        inserted += sent;
        // A short count ends the loop, so later records never follow a gap. For 40 records the
        // chunks are 16, 16 and 8; if the second inserts 10, the result is 26 and the third is not
        // sent.
        if (sent != n) break;
        done += n;
    }
    return inserted;
}

}  // namespace zel::win32
