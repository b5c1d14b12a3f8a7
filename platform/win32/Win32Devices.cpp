#include "platform/win32/Win32Api.h"

#include "platform/win32/Win32Devices.h"

#include <atomic>
#include <cstddef>

namespace zel::win32 {
namespace {

struct IoRequest {
    OVERLAPPED system;  // what ReadFileEx and WriteFileEx complete
    Overlapped* caller;
    CompletionRoutine routine;
    std::atomic<bool> busy;
};

IoRequest g_requests[Win32Devices::kMaxPendingRequests];

IoRequest* Claim(Overlapped* caller, CompletionRoutine routine) {
    for (IoRequest& request : g_requests) {
        bool expected = false;
        if (request.busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            request.system = OVERLAPPED{};
            request.system.Offset = caller->offset;
            request.system.OffsetHigh = caller->offsetHigh;
            request.caller = caller;
            request.routine = routine;
            return &request;
        }
    }
    ::SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
}

void Release(IoRequest* request) {
    request->busy.store(false, std::memory_order_release);
}

// Runs as the system's completion routine, on the issuing thread inside its
// alertable wait. The record is free again before the caller's routine runs,
// so that routine may start the next request at once.
VOID CALLBACK OnCompleted(DWORD errorCode, DWORD bytesTransferred, LPOVERLAPPED system) {
    auto* request = reinterpret_cast<IoRequest*>(reinterpret_cast<char*>(system) - offsetof(IoRequest, system));
    Overlapped* caller = request->caller;
    CompletionRoutine routine = request->routine;
    caller->internal = request->system.Internal;
    caller->internalHigh = request->system.InternalHigh;
    Release(request);
    routine(errorCode, bytesTransferred, caller);
}

// ReadFileEx and WriteFileEx alike: a request record of its own, on whose
// OVERLAPPED `start` issues the call. False, with the system's error, when the
// call could not be started.
template <typename Start>
bool StartRequest(Overlapped* overlapped, CompletionRoutine routine, Start start) {
    if (overlapped == nullptr || routine == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    IoRequest* request = Claim(overlapped, routine);
    if (request == nullptr) return false;
    if (start(&request->system) == FALSE) {
        PreserveLastError keep;
        Release(request);
        return false;
    }
    return true;
}

}  // namespace

DeviceHandle Win32Devices::CreateFile(const char* path, std::uint32_t access, std::uint32_t shareMode,
                                      std::uint32_t creation, std::uint32_t flags) {
    HANDLE device = ::CreateFileA(path, access, shareMode, nullptr, creation, flags, nullptr);
    if (device == INVALID_HANDLE_VALUE) return DeviceHandle::Invalid();
    return FromNative<DeviceHandle>(device);
}

bool Win32Devices::CloseDevice(DeviceHandle device) {
    return ::CloseHandle(ToHandle(device)) != FALSE;
}

bool Win32Devices::ReadFileEx(DeviceHandle device, void* buffer, std::uint32_t size, Overlapped* overlapped,
                              CompletionRoutine routine) {
    return StartRequest(overlapped, routine, [&](LPOVERLAPPED system) {
        return ::ReadFileEx(ToHandle(device), buffer, size, system, OnCompleted);
    });
}

bool Win32Devices::WriteFileEx(DeviceHandle device, const void* buffer, std::uint32_t size, Overlapped* overlapped,
                               CompletionRoutine routine) {
    return StartRequest(overlapped, routine, [&](LPOVERLAPPED system) {
        return ::WriteFileEx(ToHandle(device), buffer, size, system, OnCompleted);
    });
}

// The devices are opened for overlapped I/O, where a control without an
// OVERLAPPED of its own could be taken as finished by the completion of a
// read on the same handle. Each control therefore waits on an event of its
// own until the driver has answered.
bool Win32Devices::DeviceIoControl(DeviceHandle device, std::uint32_t code, const void* in, std::uint32_t inSize,
                                   void* out, std::uint32_t outSize, std::uint32_t* bytesReturned) {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD returned = 0;
    {
        UniqueHandle done(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
        if (!done.valid()) return false;
        OVERLAPPED overlapped{};
        overlapped.hEvent = done.get();
        HANDLE handle = ToHandle(device);
        ok = ::DeviceIoControl(handle, code, const_cast<void*>(in), inSize, out, outSize, &returned, &overlapped);
        if (ok == FALSE && ::GetLastError() == ERROR_IO_PENDING) {
            ok = ::GetOverlappedResult(handle, &overlapped, &returned, TRUE);
        }
        error = ::GetLastError();
    }
    if (bytesReturned != nullptr) *bytesReturned = static_cast<std::uint32_t>(returned);
    ::SetLastError(error);
    return ok != FALSE;
}

std::uint32_t Win32Devices::GetLastError() {
    return static_cast<std::uint32_t>(::GetLastError());
}

}  // namespace zel::win32
