// Devices: absent until the pendant link's device facility replaces this.
// Every open fails with "file not found", as when no pendant driver is
// installed; the device directory is kept for the facility that maps the
// device paths into it.
#pragma once

#include <string>

#include "platform/Device.h"

namespace zel::posix {

class PosixDevices final : public IDevices {
public:
    explicit PosixDevices(std::string devicesDir) : devicesDir_(std::move(devicesDir)) {}

    DeviceHandle CreateFile(const char* path, std::uint32_t access, std::uint32_t shareMode, std::uint32_t creation,
                            std::uint32_t flags) override;
    bool CloseDevice(DeviceHandle device) override;
    bool ReadFileEx(DeviceHandle device, void* buffer, std::uint32_t size, Overlapped* overlapped,
                    CompletionRoutine routine) override;
    bool WriteFileEx(DeviceHandle device, const void* buffer, std::uint32_t size, Overlapped* overlapped,
                     CompletionRoutine routine) override;
    bool DeviceIoControl(DeviceHandle device, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                         std::uint32_t outSize, std::uint32_t* bytesReturned) override;
    std::uint32_t GetLastError() override;

    const std::string& DevicesDir() const { return devicesDir_; }

private:
    const std::string devicesDir_;
};

}  // namespace zel::posix
