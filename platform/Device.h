// Device I/O: opening a device by path, overlapped reads and writes whose
// completion routines run during the issuing thread's alertable wait, and
// synchronous device controls.
#pragma once

#include "platform/Types.h"

namespace zel {

inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kFileFlagOverlapped = 0x40000000u;
inline constexpr std::uint32_t kFileFlagNoBuffering = 0x20000000u;
// ERROR_SEM_TIMEOUT: the driver did not answer a device control in time.
inline constexpr std::uint32_t kErrorSemTimeout = 121;

// OVERLAPPED, reduced to what the service sets. hEvent is the caller's:
// ReadFileEx and WriteFileEx leave it alone, and the completion routine finds
// its context through it.
struct Overlapped {
    std::uintptr_t internal = 0;      // the platform's own bookkeeping
    std::uintptr_t internalHigh = 0;  // the platform's own bookkeeping
    std::uint32_t offset = 0;
    std::uint32_t offsetHigh = 0;
    void* hEvent = nullptr;
};

// LPOVERLAPPED_COMPLETION_ROUTINE(error code, bytes transferred, overlapped).
using CompletionRoutine = void (*)(std::uint32_t errorCode, std::uint32_t bytesTransferred, Overlapped* overlapped);

class IDevices {
public:
    virtual ~IDevices() = default;

    // CreateFileA(path, access, share, NULL, creation, flags, NULL):
    // Invalid() on failure, with the reason in GetLastError.
    virtual DeviceHandle CreateFile(const char* path, std::uint32_t access, std::uint32_t shareMode,
                                    std::uint32_t creation, std::uint32_t flags) = 0;
    // CloseHandle on a device. Outstanding I/O on it completes with an error
    // (kErrorOperationAborted) during the issuing thread's next alertable wait
    // (on Win32 inside the close, which waits alertably for it to complete);
    // a device control running on it in another thread ends soon, failing
    // with the same error. The close never waits for the driver.
    virtual bool CloseDevice(DeviceHandle device) = 0;
    // ReadFileEx / WriteFileEx: true when the request was queued; the routine
    // then runs exactly once, on this thread, inside an alertable wait.
    virtual bool ReadFileEx(DeviceHandle device, void* buffer, std::uint32_t size, Overlapped* overlapped,
                            CompletionRoutine routine) = 0;
    virtual bool WriteFileEx(DeviceHandle device, const void* buffer, std::uint32_t size, Overlapped* overlapped,
                             CompletionRoutine routine) = 0;
    // DeviceIoControl(device, code, in, inSize, out, outSize, &returned, NULL):
    // synchronous. May be called from a thread other than the one doing I/O.
    // A driver that does not answer in a short time (at most 200 ms) makes
    // it fail with kErrorSemTimeout.
    virtual bool DeviceIoControl(DeviceHandle device, std::uint32_t code, const void* in, std::uint32_t inSize,
                                 void* out, std::uint32_t outSize, std::uint32_t* bytesReturned) = 0;
    // After a control on the device failed with kErrorSemTimeout: whether the
    // driver has answered it since. Without a way to tell, never: the device
    // then gets no further control until it is opened again.
    virtual bool ControlAnswered(DeviceHandle device) {
        (void)device;
        return false;
    }
    // GetLastError of the calling thread, as the calls above left it.
    virtual std::uint32_t GetLastError() = 0;

    // Asks for a notice whenever a device may have appeared: the routine runs
    // on the calling thread inside its alertable wait, like a completion
    // routine. A later call replaces the earlier one. False where the
    // platform gives no such notice; the caller then retries on a timer alone.
    using ArrivalRoutine = void (*)(void* context);
    virtual bool NotifyArrivals(ArrivalRoutine, void*) { return false; }
};

}  // namespace zel
