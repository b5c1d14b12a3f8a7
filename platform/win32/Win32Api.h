// The Win32 headers, for the implementation files of platform/win32 only.
//
// The facility interfaces keep the Win32 names (CreateFile, GetMessage, ...),
// which <windows.h> defines as macros for its A/W variants. Those macros are
// removed here so the interfaces mean the same in every translation unit; the
// implementation always calls the explicit A variants.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <winsock2.h>
#include <windows.h>

#undef CreateFile
#undef CreateWaitableTimer
#undef CreateWindow
#undef DispatchMessage
#undef GetMessage
#undef MapVirtualKeyEx
#undef PeekMessage
#undef PostThreadMessage
#undef RegisterEventSource
#undef RegisterServiceCtrlHandlerEx
#undef RegisterWindowMessage
#undef RegOpenKeyEx
#undef RegQueryValueEx
#undef ReportEvent
#undef StartServiceCtrlDispatcher
#undef VkKeyScanEx

#include <cstdint>

#include "platform/Types.h"

namespace zel::win32 {

// Opaque handles carry the Win32 value unchanged.
template <class Handle>
inline HANDLE ToHandle(Handle h) {
    return reinterpret_cast<HANDLE>(h.value);
}
template <class Handle, class Native>
inline Handle FromNative(Native native) {
    return Handle(reinterpret_cast<std::uintptr_t>(native));
}
template <class Native, class Handle>
inline Native ToNative(Handle h) {
    return reinterpret_cast<Native>(h.value);
}

// Closes a kernel handle when it goes out of scope.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : handle_(h) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() {
        if (valid()) ::CloseHandle(handle_);
    }
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_ = nullptr;
};

// Keeps the thread's last-error value across clean-up calls.
class PreserveLastError {
public:
    PreserveLastError() : error_(::GetLastError()) {}
    PreserveLastError(const PreserveLastError&) = delete;
    PreserveLastError& operator=(const PreserveLastError&) = delete;
    ~PreserveLastError() { ::SetLastError(error_); }

private:
    DWORD error_;
};

}  // namespace zel::win32
