// Device I/O on CreateFileA, ReadFileEx, WriteFileEx and DeviceIoControl.
//
// The caller's Overlapped is not a system OVERLAPPED: each request takes a
// record from a fixed pool (IoRequestPool.h) that holds the real OVERLAPPED,
// the caller's Overlapped and routine, the generation of the handle and a
// data buffer of its own (reads and writes of at most 64 bytes). The system
// completes the record; the completion hands the caller its own Overlapped
// (and so its hEvent) and a read's bytes back, unless the handle has been
// closed since: that completion is stale and only frees the record. Nothing
// is allocated per request.
#pragma once

#include "platform/Device.h"

namespace zel::win32 {

class Win32Devices final : public IDevices {
public:
    // Requests that may be outstanding at once, over all threads and devices.
    static constexpr int kMaxPendingRequests = 64;
    // How long a device control waits for the driver's answer (then it fails
    // with ERROR_SEM_TIMEOUT, as Device.h says), and then for the cancelled
    // request to complete.
    static constexpr unsigned long kControlAnswerMs = 200;
    static constexpr unsigned long kControlCancelMs = 1000;
    // How long a close waits for the cancelled reads and writes of its
    // handle to complete, looking every kCancelPollMs.
    static constexpr unsigned long kCancelWaitMs = 1000;
    static constexpr unsigned long kCancelPollMs = 5;

    DeviceHandle CreateFile(const char* path, std::uint32_t access, std::uint32_t shareMode, std::uint32_t creation,
                            std::uint32_t flags) override;
    bool CloseDevice(DeviceHandle device) override;
    bool ReadFileEx(DeviceHandle device, void* buffer, std::uint32_t size, Overlapped* overlapped,
                    CompletionRoutine routine) override;
    bool WriteFileEx(DeviceHandle device, const void* buffer, std::uint32_t size, Overlapped* overlapped,
                     CompletionRoutine routine) override;
    bool DeviceIoControl(DeviceHandle device, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                         std::uint32_t outSize, std::uint32_t* bytesReturned) override;
    // True once a control given up on has completed, or when none was left
    // pending (the driver took the cancel).
    bool ControlAnswered(DeviceHandle device) override;
    std::uint32_t GetLastError() override;
};

}  // namespace zel::win32
