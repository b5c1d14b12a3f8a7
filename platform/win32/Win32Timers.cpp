/*
 * Passes the timer calls through to the Win32 API, turning BOOL results into bool.
 */
#include "platform/win32/Win32Api.h"

#include "platform/win32/Win32Timers.h"

namespace zel::win32 {

TimerHandle Win32Timers::CreateWaitableTimer(bool manualReset, const char* name) {
    HANDLE timer = ::CreateWaitableTimerA(nullptr, manualReset ? TRUE : FALSE, name);
    // The API reports failure as null, while callers of this interface test for Invalid, so the
    // value is translated here.
    if (timer == nullptr) return TimerHandle::Invalid();
    return FromNative<TimerHandle>(timer);
}

bool Win32Timers::SetWaitableTimer(TimerHandle timer, std::int64_t dueTime100ns, std::int32_t periodMs) {
    LARGE_INTEGER due;
    // The sign passes through: negative is a delay from now, positive an absolute UTC time.
    due.QuadPart = dueTime100ns;
    return ::SetWaitableTimer(ToHandle(timer), &due, periodMs, nullptr, nullptr, FALSE) != FALSE;
}

bool Win32Timers::CancelWaitableTimer(TimerHandle timer) { return ::CancelWaitableTimer(ToHandle(timer)) != FALSE; }

bool Win32Timers::CloseTimer(TimerHandle timer) { return ::CloseHandle(ToHandle(timer)) != FALSE; }

}  // namespace zel::win32
