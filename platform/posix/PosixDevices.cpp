#include "platform/posix/PosixDevices.h"

namespace zel::posix {
namespace {
thread_local std::uint32_t t_lastError = kErrorSuccess;

bool Fail(std::uint32_t error) {
    t_lastError = error;
    return false;
}
}  // namespace

DeviceHandle PosixDevices::CreateFile(const char*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
    t_lastError = kErrorFileNotFound;
    return DeviceHandle::Invalid();
}

bool PosixDevices::CloseDevice(DeviceHandle) { return Fail(kErrorInvalidHandle); }

bool PosixDevices::ReadFileEx(DeviceHandle, void*, std::uint32_t, Overlapped*, CompletionRoutine) {
    return Fail(kErrorInvalidHandle);
}

bool PosixDevices::WriteFileEx(DeviceHandle, const void*, std::uint32_t, Overlapped*, CompletionRoutine) {
    return Fail(kErrorInvalidHandle);
}

bool PosixDevices::DeviceIoControl(DeviceHandle, std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
                                   std::uint32_t*) {
    return Fail(kErrorInvalidHandle);
}

std::uint32_t PosixDevices::GetLastError() { return t_lastError; }

}  // namespace zel::posix
