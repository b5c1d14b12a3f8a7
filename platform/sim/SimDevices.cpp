#include "platform/sim/SimDevices.h"

namespace zel::sim {

namespace {
thread_local std::uint32_t t_lastError = 0;
}

DeviceHandle SimDevices::CreateFile(const char* path, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
    kernel_.Record(std::string("Devices.CreateFile ") + path);
    t_lastError = kErrorFileNotFound;
    return DeviceHandle::Invalid();
}
bool SimDevices::CloseDevice(DeviceHandle) {
    kernel_.Record("Devices.CloseDevice");
    t_lastError = kErrorInvalidHandle;
    return false;
}
bool SimDevices::ReadFileEx(DeviceHandle, void*, std::uint32_t, Overlapped*, CompletionRoutine) {
    kernel_.Record("Devices.ReadFileEx");
    t_lastError = kErrorInvalidHandle;
    return false;
}
bool SimDevices::WriteFileEx(DeviceHandle, const void*, std::uint32_t, Overlapped*, CompletionRoutine) {
    kernel_.Record("Devices.WriteFileEx");
    t_lastError = kErrorInvalidHandle;
    return false;
}
bool SimDevices::DeviceIoControl(DeviceHandle, std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
                                 std::uint32_t*) {
    kernel_.Record("Devices.DeviceIoControl");
    t_lastError = kErrorInvalidHandle;
    return false;
}
std::uint32_t SimDevices::GetLastError() { return t_lastError; }

}  // namespace zel::sim
