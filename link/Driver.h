// Handle to one kernel device, named by its device path.
//
// A closed object answers every I/O call with false without calling the
// system; opening always closes first; opening and closing are logged.
// The driver thread opens, closes, reads and writes; the address pass sends
// device controls from a thread of its own. The lock keeps a control from
// running on a handle that Open or Close is replacing at the same time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/Platform.h"

namespace zel {

class CDriver {
public:
    CDriver(Platform& platform, const char* path);
    virtual ~CDriver();
    CDriver(const CDriver&) = delete;
    CDriver& operator=(const CDriver&) = delete;

    bool IsOpen() const;
    bool Open();
    void Close();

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
    Platform& platform_;
    // Held while the handle is replaced and while a control uses it. Reads,
    // writes and IsOpen come from the thread that replaces the handle, so
    // they only load it.
    std::mutex mutex_;
    std::atomic<DeviceHandle> handle{DeviceHandle::Invalid()};
};

}  // namespace zel
