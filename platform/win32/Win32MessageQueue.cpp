#include "platform/win32/Win32Api.h"

#include "platform/win32/Win32MessageQueue.h"

namespace zel::win32 {
namespace {

// The last message this thread retrieved, so that TranslateMessage and
// DispatchMessageA get its time and cursor position as the system gave them.
thread_local MSG t_lastMessage{};

void Retrieved(const MSG& native, Message& msg) {
    t_lastMessage = native;
    msg.window = FromNative<WindowHandle>(native.hwnd);
    msg.message = native.message;
    msg.wParam = native.wParam;
    msg.lParam = native.lParam;
}

MSG ToNativeMessage(const Message& msg) {
    MSG native{};
    HWND window = ToNative<HWND>(msg.window);
    // All four fields must match, or the stored time and cursor position would be attached to a
    // different message. Without a match, as for a message built by the caller, both stay zero.
    if (t_lastMessage.hwnd == window && t_lastMessage.message == msg.message && t_lastMessage.wParam == msg.wParam &&
        t_lastMessage.lParam == msg.lParam) {
        native = t_lastMessage;
    }
    native.hwnd = window;
    native.message = msg.message;
    native.wParam = msg.wParam;
    native.lParam = msg.lParam;
    return native;
}

}  // namespace

MessageId Win32MessageQueue::RegisterWindowMessage(const char* name) { return ::RegisterWindowMessageA(name); }

bool Win32MessageQueue::PostThreadMessage(ThreadId thread, MessageId message, WParam wParam, LParam lParam) {
    // No thread has id 0, yet Wine's PostThreadMessage accepts it.
    if (thread == 0) {
        ::SetLastError(ERROR_INVALID_THREAD_ID);
        return false;
    }
    return ::PostThreadMessageA(thread, message, wParam, lParam) != FALSE;
}

int Win32MessageQueue::GetMessage(Message& msg) {
    MSG native{};
    BOOL result = ::GetMessageA(&native, nullptr, 0, 0);
    // On -1 the caller's message and the stored one are left as they were. WM_QUIT returns 0 but
    // is still copied, so its exit code can be read from wParam.
    if (result != -1) Retrieved(native, msg);
    return result;
}

bool Win32MessageQueue::PeekMessage(Message& msg, std::uint32_t flags) {
    MSG native{};
    if (::PeekMessageA(&native, nullptr, 0, 0, flags) == FALSE) return false;
    Retrieved(native, msg);
    return true;
}

void Win32MessageQueue::TranslateMessage(const Message& msg) {
    MSG native = ToNativeMessage(msg);
    ::TranslateMessage(&native);
}

void Win32MessageQueue::DispatchMessage(const Message& msg) {
    MSG native = ToNativeMessage(msg);
    ::DispatchMessageA(&native);
}

std::uint32_t Win32MessageQueue::MsgWaitForMultipleObjectsEx(std::uint32_t count, const TimerHandle* handles,
                                                             std::uint32_t timeoutMs, std::uint32_t wakeMask,
                                                             std::uint32_t flags) {
    // The message queue takes the last of the system's wait slots.
    HANDLE native[MAXIMUM_WAIT_OBJECTS - 1];
    // With MAXIMUM_WAIT_OBJECTS at 64, up to 63 handles fit; the check also keeps the copy below
    // inside the array.
    if (count > MAXIMUM_WAIT_OBJECTS - 1 || (count != 0 && handles == nullptr)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    for (std::uint32_t i = 0; i < count; ++i) native[i] = ToHandle(handles[i]);
    // A result of WAIT_OBJECT_0 + count means input arrived: with 3 handles, 0 to 2 name a handle
    // and 3 the queue.
    return ::MsgWaitForMultipleObjectsEx(count, count != 0 ? native : nullptr, timeoutMs, wakeMask, flags);
}

}  // namespace zel::win32
