#include "platform/win32/Win32Api.h"

#include "platform/win32/Win32Devices.h"

#include "platform/win32/IoRequestPool.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace zel::win32 {
namespace {

using RequestPool = IoRequestPool<OVERLAPPED, Win32Devices::kMaxPendingRequests>;
RequestPool g_requests;

std::uintptr_t Key(HANDLE device) { return reinterpret_cast<std::uintptr_t>(device); }

// Runs as the system's completion routine, on the issuing thread inside its
// alertable wait: the pool delivers a current completion and drops a stale
// one (IoRequestPool.h).
VOID CALLBACK OnCompleted(DWORD errorCode, DWORD bytesTransferred, LPOVERLAPPED system) {
    RequestPool::Record* request = RequestPool::FromSystem(system);
    g_requests.Complete(request, errorCode, bytesTransferred, static_cast<std::uintptr_t>(system->Internal),
                        static_cast<std::uintptr_t>(system->InternalHigh));
}

// ReadFileEx and WriteFileEx alike: a request record of its own, on whose
// OVERLAPPED and data buffer `start` issues the call. False, with the
// system's error, when the call could not be started.
template <typename Start>
bool StartRequest(HANDLE device, Overlapped* overlapped, CompletionRoutine routine, void* target, const void* source,
                  std::uint32_t size, bool read, Start start) {
    if (overlapped == nullptr || routine == nullptr || size > RequestPool::kDataSize) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    RequestPool::Record* request =
        g_requests.Claim(Key(device), ::GetCurrentThreadId(), overlapped, routine, target, source, size, read);
    if (request == nullptr) {
        ::SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return false;
    }
    request->system.Offset = overlapped->offset;
    request->system.OffsetHigh = overlapped->offsetHigh;
    if (start(&request->system, request->data) == FALSE) {
        PreserveLastError keep;
        g_requests.Release(request);
        return false;
    }
    return true;
}

}  // namespace

DeviceHandle Win32Devices::CreateFile(const char* path, std::uint32_t access, std::uint32_t shareMode,
                                      std::uint32_t creation, std::uint32_t flags) {
    HANDLE device = ::CreateFileA(path, access, shareMode, nullptr, creation, flags, nullptr);
    if (device == INVALID_HANDLE_VALUE) return DeviceHandle::Invalid();
    g_requests.Opened(Key(device));
    return FromNative<DeviceHandle>(device);
}

// The buffer and OVERLAPPED of a request must stay untouched until the
// request has completed, also when it is cancelled: the reads and writes
// still pending on the handle are cancelled, and their completions (run
// here, in an alertable wait, as they are on this thread) are awaited for a
// bounded time before the handle is closed. A request the driver holds
// beyond that completes for its caller here, as aborted; the system's late
// completion is stale then and only frees its record.
bool Win32Devices::CloseDevice(DeviceHandle device) {
    HANDLE handle = ToHandle(device);
    const DWORD self = ::GetCurrentThreadId();
    if (g_requests.HasPending(Key(handle), self)) {
        ::CancelIoEx(handle, nullptr);
        const ULONGLONG deadline = ::GetTickCount64() + kCancelWaitMs;
        while (g_requests.HasPending(Key(handle), self) && ::GetTickCount64() < deadline) {
            ::SleepEx(kCancelPollMs, TRUE);
        }
    }
    g_requests.Closed(Key(handle), self);
    return ::CloseHandle(handle) != FALSE;
}

bool Win32Devices::ReadFileEx(DeviceHandle device, void* buffer, std::uint32_t size, Overlapped* overlapped,
                              CompletionRoutine routine) {
    return StartRequest(ToHandle(device), overlapped, routine, buffer, nullptr, size, true,
                        [&](LPOVERLAPPED system, unsigned char* data) {
                            return ::ReadFileEx(ToHandle(device), data, size, system, OnCompleted);
                        });
}

bool Win32Devices::WriteFileEx(DeviceHandle device, const void* buffer, std::uint32_t size, Overlapped* overlapped,
                               CompletionRoutine routine) {
    return StartRequest(ToHandle(device), overlapped, routine, nullptr, buffer, size, false,
                        [&](LPOVERLAPPED system, unsigned char* data) {
                            return ::WriteFileEx(ToHandle(device), data, size, system, OnCompleted);
                        });
}

namespace {

// A device control in flight. The driver writes the answer into `output`,
// not into the caller's buffer, so a request given up on can complete late
// without touching memory the caller has reused; such a request is freed by
// a wait on its event once the driver has answered.
struct ControlRequest {
    ControlRequest() = default;
    ControlRequest(const ControlRequest&) = delete;
    ControlRequest& operator=(const ControlRequest&) = delete;
    ~ControlRequest() {
        if (done != nullptr) ::CloseHandle(done);
    }

    OVERLAPPED overlapped{};
    HANDLE done = nullptr;  // manual-reset event of the request
    std::vector<unsigned char> output;
    HANDLE device = nullptr;
};

// Devices with a control given up on: no further control goes to them until
// that one has completed, so a driver that stopped answering holds at most
// one request.
std::mutex g_abandonedMutex;
std::vector<HANDLE> g_abandoned;

bool HasAbandonedControl(HANDLE device) {
    std::lock_guard lock(g_abandonedMutex);
    return std::find(g_abandoned.begin(), g_abandoned.end(), device) != g_abandoned.end();
}

VOID CALLBACK OnAbandonedControlDone(PVOID parameter, BOOLEAN) {
    auto* request = static_cast<ControlRequest*>(parameter);
    {
        std::lock_guard lock(g_abandonedMutex);
        auto it = std::find(g_abandoned.begin(), g_abandoned.end(), request->device);
        if (it != g_abandoned.end()) g_abandoned.erase(it);
    }
    // The wait handle is released by the thread pool (WT_EXECUTEONLYONCE);
    // the request itself is done with.
    delete request;
}

// Keeps a cancelled request that has not completed alive until it does.
void Abandon(ControlRequest* request) {
    {
        std::lock_guard lock(g_abandonedMutex);
        g_abandoned.push_back(request->device);
    }
    HANDLE wait = nullptr;
    if (::RegisterWaitForSingleObject(&wait, request->done, OnAbandonedControlDone, request, INFINITE,
                                      WT_EXECUTEONLYONCE) == FALSE) {
        return;  // left allocated: freeing it could let the driver write into freed memory
    }
}

}  // namespace

// The devices are opened for overlapped I/O, where a control without an
// OVERLAPPED of its own could be taken as finished by the completion of a
// read on the same handle. Each control therefore waits on an event of its
// own, for a bounded time: a control the driver does not answer in time is
// cancelled (CancelIoEx) and its completion awaited, so one driver that
// never answers cannot hold the calling thread, and with it the device lock
// and the key path, for good.
bool Win32Devices::DeviceIoControl(DeviceHandle device, std::uint32_t code, const void* in, std::uint32_t inSize,
                                   void* out, std::uint32_t outSize, std::uint32_t* bytesReturned) {
    HANDLE handle = ToHandle(device);
    if (bytesReturned != nullptr) *bytesReturned = 0;
    if (HasAbandonedControl(handle)) {
        ::SetLastError(ERROR_BUSY);
        return false;
    }
    auto* request = new (std::nothrow) ControlRequest;
    if (request == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    std::unique_ptr<ControlRequest> owned(request);
    request->device = handle;
    request->done = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (request->done == nullptr) return false;
    request->output.resize(outSize);
    request->overlapped.hEvent = request->done;

    DWORD returned = 0;
    BOOL ok =
        ::DeviceIoControl(handle, code, const_cast<void*>(in), inSize, outSize != 0 ? request->output.data() : nullptr,
                          outSize, &returned, &request->overlapped);
    DWORD error = ok != FALSE ? ERROR_SUCCESS : ::GetLastError();
    if (ok == FALSE && error == ERROR_IO_PENDING) {
        DWORD waited = ::WaitForSingleObject(request->done, kControlAnswerMs);
        if (waited != WAIT_OBJECT_0) {
            ::CancelIoEx(handle, &request->overlapped);
            waited = ::WaitForSingleObject(request->done, kControlCancelMs);
            if (waited != WAIT_OBJECT_0) {
                Abandon(owned.release());
                ::SetLastError(ERROR_SEM_TIMEOUT);
                return false;
            }
            ::GetOverlappedResult(handle, &request->overlapped, &returned, FALSE);
            ::SetLastError(ERROR_SEM_TIMEOUT);
            return false;
        }
        ok = ::GetOverlappedResult(handle, &request->overlapped, &returned, FALSE);
        error = ok != FALSE ? ERROR_SUCCESS : ::GetLastError();
    }
    if (ok != FALSE && out != nullptr && returned != 0) {
        std::memcpy(out, request->output.data(), returned < outSize ? returned : outSize);
    }
    if (bytesReturned != nullptr) *bytesReturned = static_cast<std::uint32_t>(returned);
    ::SetLastError(error);
    return ok != FALSE;
}

bool Win32Devices::ControlAnswered(DeviceHandle device) { return !HasAbandonedControl(ToHandle(device)); }

std::uint32_t Win32Devices::GetLastError() { return static_cast<std::uint32_t>(::GetLastError()); }

}  // namespace zel::win32
