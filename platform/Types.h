// Handle and value types shared by every platform facility.
//
// Only truly operating-system independent declarations live under platform/.
// Each facility keeps the names and meanings of the Win32 calls it stands for;
// the types are the project's own, so no system header is needed here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

// A strongly typed opaque handle. The value is whatever the platform stores
// (a pointer, an index, a descriptor); the core only copies and compares it.
template <class Tag>
struct OpaqueHandle {
    std::uintptr_t value = 0;

    constexpr OpaqueHandle() = default;
    constexpr explicit OpaqueHandle(std::uintptr_t v) : value(v) {}
    friend constexpr bool operator==(OpaqueHandle a, OpaqueHandle b) = default;

    // NULL, as a failed CreateThread or OpenInputDesktop returns.
    static constexpr OpaqueHandle Null() { return OpaqueHandle(0); }
    // INVALID_HANDLE_VALUE (-1), as a failed CreateFile returns.
    static constexpr OpaqueHandle Invalid() { return OpaqueHandle(~std::uintptr_t{0}); }
};

struct ThreadTag;
struct DeviceTag;
struct TimerTag;
struct WindowTag;
struct DesktopTag;
struct LayoutTag;
struct SettingsKeyTag;
struct EventSourceTag;
struct ProcessTag;
struct StatusTag;

using ThreadHandle = OpaqueHandle<ThreadTag>;
using DeviceHandle = OpaqueHandle<DeviceTag>;
using TimerHandle = OpaqueHandle<TimerTag>;
using WindowHandle = OpaqueHandle<WindowTag>;      // HWND
using DesktopHandle = OpaqueHandle<DesktopTag>;    // HDESK
using KeyboardLayout = OpaqueHandle<LayoutTag>;    // HKL
using SettingsKey = OpaqueHandle<SettingsKeyTag>;  // HKEY
using EventSource = OpaqueHandle<EventSourceTag>;  // HANDLE of RegisterEventSource
using ProcessHandle = OpaqueHandle<ProcessTag>;
using StatusHandle = OpaqueHandle<StatusTag>;  // SERVICE_STATUS_HANDLE

using ThreadId = std::uint32_t;
using MessageId = std::uint32_t;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;

// SOCKET is UINT_PTR on Windows; INVALID_SOCKET is its all-ones value.
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kInvalidSocket = ~SocketHandle{0};
inline constexpr int kSocketError = -1;  // SOCKET_ERROR

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;  // INFINITE

// System error codes (GetLastError) the core looks at.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorOperationAborted = 995;
inline constexpr std::uint32_t kErrorIoPending = 997;
inline constexpr std::uint32_t kErrorDeviceNotConnected = 1167;

}  // namespace zel
