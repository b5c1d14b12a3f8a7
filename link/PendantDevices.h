// The three pendant drivers: their device paths and the NUV probe control.
#pragma once

#include <cstdint>

namespace zel {

inline constexpr const char* kCanDevicePath = "\\\\.\\LumCanPnP";
inline constexpr const char* kNuvDevicePath = "\\\\.\\NuvRax";
inline constexpr const char* kFilterDevicePath = "\\\\.\\KbFiltrDev";
// Every device path begins with the Win32 device namespace prefix.
inline constexpr const char* kDevicePathPrefix = "\\\\.\\";

// The NUV probe: CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS),
// 128 input bytes, a 32-bit answer. The link is accepted when 5 bytes come
// back or the answer is at least kNuvProbeMinimum.
inline constexpr std::uint32_t kIoctlNuvProbe = 0x222014;
inline constexpr std::uint32_t kNuvProbeInputSize = 128;
inline constexpr std::uint32_t kNuvProbeMinimum = 0x02000000;
inline constexpr std::uint32_t kNuvProbeAcceptedBytes = 5;

}  // namespace zel
