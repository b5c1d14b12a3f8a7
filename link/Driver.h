// Handle to one kernel device, named by its device path.
//
// A closed object answers every I/O call with false without calling the
// system; opening always closes first; opening and closing are logged.
// The driver thread opens, closes, reads and writes; the address pass sends
// device controls from a thread of its own. The lock is held while the handle
// is replaced; a control only takes the handle, so a driver that is slow to
// answer never holds up Open or Close, and a close ends a control still
// running on the old handle.
//
// A driver that let a control time out gets no further control until it has
// answered that one or the device is opened again: each would only wait for
// the time-out once more, on the thread that carries keys.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/Platform.h"

namespace zel {

class CDriver {
public:
    CDriver(Platform& platform, const char* path);
    virtual ~CDriver();
    CDriver(const CDriver&) = delete;
    CDriver& operator=(const CDriver&) = delete;

    bool IsOpen() const;
    // The "failed to open driver" event names the device. With failed given,
    // a failure adds the path to that list instead, for one event over
    // several devices.
    bool Open(std::string* failed = nullptr);
    void Close();
    // For a retry of a device that stays absent: open a closed object, or
    // close it again, without an event; ReportOpened writes the open's event
    // once the retry keeps the device.
    bool OpenQuietly();
    void CloseQuietly();
    void ReportOpened();

    bool Read(void* buffer, std::uint32_t size, Overlapped* overlapped, CompletionRoutine routine);
    bool Write(const void* buffer, std::uint32_t size, Overlapped* overlapped, CompletionRoutine routine);
    bool Control(std::uint32_t code, const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                 std::uint32_t* bytesReturned);
    bool ControlOut(std::uint32_t code, void* out, std::uint32_t outSize, std::uint32_t* bytesReturned);
    bool ControlDword(std::uint32_t code, std::uint32_t* out);

    // The open device, for a test's or a log's view; Invalid() while closed.
    DeviceHandle Handle() const;

    const char* const path;

private:
    bool OpenHandle();
    bool CloseHandle();

    Platform& platform_;
    // Held while the handle is replaced. Reads, writes and IsOpen come from
    // the thread that replaces the handle, controls from any thread; they
    // only load it.
    std::mutex mutex_;
    std::atomic<DeviceHandle> handle{DeviceHandle::Invalid()};
    // The open handle whose driver let a control time out; Invalid() for none.
    std::atomic<DeviceHandle> stalled_{DeviceHandle::Invalid()};
};

}  // namespace zel
