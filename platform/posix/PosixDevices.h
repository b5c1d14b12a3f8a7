// Devices on Linux: the device path "\\.\NAME" is the entry NAME in the
// devices folder (--devices DIR). An entry is either
//   - a character device (or a link to one, such as a pty): frames are read
//     and written on the descriptor, device controls are one ioctl
//     (ZEL_IOCTL_DEVICE_CONTROL with a devproto::CharDeviceControl); a tty is
//     a byte stream, so a read completes once it has all its bytes, while any
//     other character device completes each read with what one read() gives;
//   - a Unix socket that speaks the device protocol (PosixDeviceProtocol.h),
//     one connection per open. A control the driver has answered ahead
//     (a standing answer, such as the CAN driver's address count) is
//     answered from the last one taken in, without asking the driver;
//     without one every control is a round trip to the driver.
// Reads and writes complete as completion routines on the issuing thread,
// only inside its alertable wait (PosixLoop.h); device controls are
// synchronous and may come from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Device.h"

namespace zel::posix {

class PosixDevices final : public IDevices {
public:
    explicit PosixDevices(std::string devicesDir);
    ~PosixDevices() override;

    DeviceHandle CreateFile(const char* path, std::uint32_t access, std::uint32_t shareMode, std::uint32_t creation,
                            std::uint32_t flags) override;
    bool CloseDevice(DeviceHandle device) override;
    bool ReadFileEx(DeviceHandle device, void* buffer, std::uint32_t size, Overlapped* overlapped,
                    CompletionRoutine routine) override;
    bool WriteFileEx(DeviceHandle device, const void* buffer, std::uint32_t size, Overlapped* overlapped,
                     CompletionRoutine routine) override;
    bool DeviceIoControl(DeviceHandle device, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                         std::uint32_t outSize, std::uint32_t* bytesReturned) override;
    bool ControlAnswered(DeviceHandle device) override;
    std::uint32_t GetLastError() override;
    // An entry created in, moved into or changed in the devices folder
    // (inotify); false when the folder cannot be watched.
    bool NotifyArrivals(ArrivalRoutine routine, void* context) override;

    const std::string& DevicesDir() const { return devicesDir_; }
    // Why the last CreateFile of that device path failed, as "ENTRY: reason";
    // empty when it opened or was never tried.
    std::string OpenFailure(const std::string& devicePath);

    // How long a device control waits for a socket driver's answer.
    static constexpr int kControlTimeoutMs = 200;
    // How long a write waits for room on a full descriptor.
    static constexpr int kWriteTimeoutMs = 1000;

    struct Channel;

private:
    std::shared_ptr<Channel> Find(DeviceHandle device);
    static bool AnswerStanding(Channel& channel, std::uint32_t code, void* out, std::uint32_t outSize,
                               std::uint32_t* bytesReturned, bool& result);

    const std::string devicesDir_;
    std::mutex mutex_;
    std::map<std::uintptr_t, std::shared_ptr<Channel>> channels_;
    std::map<std::string, std::string> openFailures_;  // device path -> why its last open failed
    std::uintptr_t nextHandle_ = 1;
    int arrivalFd_ = -1;  // the inotify descriptor, watched in arrivalThread_'s loop
    ThreadId arrivalThread_ = 0;
};

}  // namespace zel::posix
