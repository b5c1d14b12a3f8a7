// Sim devices. (Owner: pendant link work; until scripted devices exist, every
// open fails as for an absent driver.)
#pragma once

#include "platform/Device.h"
#include "platform/sim/SimKernel.h"

namespace zel::sim {

class SimDevices final : public IDevices {
public:
    explicit SimDevices(SimKernel& kernel) : kernel_(kernel) {}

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

private:
    SimKernel& kernel_;
};

}  // namespace zel::sim
