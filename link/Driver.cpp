#include "link/Driver.h"

#include "common/ServiceLog.h"

namespace zel {

CDriver::CDriver(Platform& platform, const char* devicePath) : path(devicePath), platform_(platform) {
    platform_.status.DriverState(path, false);
}

CDriver::~CDriver() { Close(); }

bool CDriver::IsOpen() const { return handle.load() != DeviceHandle::Invalid(); }

DeviceHandle CDriver::Handle() const { return handle.load(); }

bool CDriver::OpenHandle() {
    std::lock_guard lock(mutex_);
    DeviceHandle openedHandle = platform_.devices.CreateFile(path, kGenericRead | kGenericWrite, 0, kOpenExisting,
                                                             kFileFlagOverlapped | kFileFlagNoBuffering);
    handle.store(openedHandle);
    stalled_.store(DeviceHandle::Invalid());  // a new link: its driver gets controls again
    platform_.status.DriverState(path, openedHandle != DeviceHandle::Invalid());
    return openedHandle != DeviceHandle::Invalid();
}

bool CDriver::CloseHandle() {
    std::lock_guard lock(mutex_);
    DeviceHandle device = handle.load();
    if (device == DeviceHandle::Invalid()) {
        return false;
    }
    platform_.devices.CloseDevice(device);
    handle.store(DeviceHandle::Invalid());
    platform_.status.DriverState(path, false);
    return true;
}

bool CDriver::Open(std::string* failed) {
    Close();
    const bool opened = OpenHandle();
    if (opened) {
        ReportOpened();
    } else if (failed != nullptr) {
        *failed += (failed->empty() ? "" : ", ") + std::string(path);
    } else {
        LogServiceEvent(platform_.eventLog, kEventlogErrorType, kEventOpenFailed, path);
    }
    return opened;
}

void CDriver::Close() {
    // CloseHandle returns false for an object already closed, so a repeated Close, such as the
    // destructor's, logs no second event.
    if (CloseHandle()) {
        LogServiceEvent(platform_.eventLog, kEventlogInformationType, kEventDriverClosed);
    }
}

bool CDriver::OpenQuietly() { return IsOpen() || OpenHandle(); }

void CDriver::CloseQuietly() { CloseHandle(); }

void CDriver::ReportOpened() { LogServiceEvent(platform_.eventLog, kEventlogSuccess, kEventDriverOpened); }

// True means only that the read was started. The buffer and overlapped must stay valid until it
// completes, and the routine runs only while the calling thread waits alertably.
bool CDriver::Read(void* buffer, std::uint32_t size, Overlapped* overlapped, CompletionRoutine routine) {
    DeviceHandle device = Handle();
    if (device == DeviceHandle::Invalid()) {
        return false;
    }
    return platform_.devices.ReadFileEx(device, buffer, size, overlapped, routine);
}

bool CDriver::Write(const void* buffer, std::uint32_t size, Overlapped* overlapped, CompletionRoutine routine) {
    DeviceHandle device = Handle();
    if (device == DeviceHandle::Invalid()) {
        return false;
    }
    return platform_.devices.WriteFileEx(device, buffer, size, overlapped, routine);
}

bool CDriver::Control(std::uint32_t code, const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                      std::uint32_t* bytesReturned) {
    const DeviceHandle device = handle.load();
    if (device == DeviceHandle::Invalid()) {
        return false;
    }
    if (stalled_.load() == device) {
        if (!platform_.devices.ControlAnswered(device)) {
            return false;
        }
        DeviceHandle answered = device;
        // Clears the mark only if it still names this device, so one set meanwhile for another
        // handle survives. The local copy is needed because a failed exchange overwrites its first
        // argument.
        stalled_.compare_exchange_strong(answered, DeviceHandle::Invalid());
    }
    const bool ok = platform_.devices.DeviceIoControl(device, code, in, inSize, out, outSize, bytesReturned);
    // Only a time-out marks the device as stalled; after other failures the next control is sent
    // as usual.
    if (!ok && platform_.devices.GetLastError() == kErrorSemTimeout) {
        stalled_.store(device);
    }
    return ok;
}

bool CDriver::ControlOut(std::uint32_t code, void* out, std::uint32_t outSize, std::uint32_t* bytesReturned) {
    return Control(code, nullptr, 0, out, outSize, bytesReturned);
}

bool CDriver::ControlDword(std::uint32_t code, std::uint32_t* out) {
    std::uint32_t returned = 0;
    bool ok = ControlOut(code, out, sizeof(std::uint32_t), &returned);
    // A successful call that delivers other than 4 bytes counts as failed, so callers don't take a
    // partly filled value for an answer.
    if (ok && returned != sizeof(std::uint32_t)) {
        return false;
    }
    return ok;
}

}  // namespace zel
