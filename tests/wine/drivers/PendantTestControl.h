// The test drivers' control device, \\.\ZelPendantTest: what the Wine stage
// uses (through zel-pendant-ctl.exe) to play the pendant and watch the
// service. Shared by the drivers and the tool.
#pragma once

#include <cstdint>

#include "link/PendantFrame.h"

namespace zel::pendanttest {

inline constexpr const char* kTestDevicePath = "\\\\.\\ZelPendantTest";

// The pendant devices, in the order of every per-device table.
enum : std::uint32_t { kCanDevice = 0, kNuvDevice = 1, kFilterDevice = 2, kPendantDeviceCount = 3 };
// An injected frame addressed to the pendant: the CAN device when present,
// else the NUV device.
inline constexpr std::uint32_t kAnyPendant = 0xFFFFFFFF;

// CTL_CODE(0x8001, function, METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr std::uint32_t TestControlCode(std::uint32_t function) { return (0x8001u << 16) | (function << 2); }

inline constexpr std::uint32_t kIoctlInjectFrame = TestControlCode(0x900);     // in: InjectRequest
inline constexpr std::uint32_t kIoctlTakeEvents = TestControlCode(0x901);      // out: DriverEvent[]
inline constexpr std::uint32_t kIoctlSetAddresses = TestControlCode(0x902);    // in: AddressEntry[]
inline constexpr std::uint32_t kIoctlSetProbe = TestControlCode(0x903);        // in: ProbeAnswer
inline constexpr std::uint32_t kIoctlSetControlRule = TestControlCode(0x904);  // in: ControlRule
inline constexpr std::uint32_t kIoctlUnplug = TestControlCode(0x905);          // in: device (u32)
inline constexpr std::uint32_t kIoctlRemove = TestControlCode(0x906);          // in: device (u32)
inline constexpr std::uint32_t kIoctlRestore = TestControlCode(0x907);         // in: device (u32)
inline constexpr std::uint32_t kIoctlQueryDevices = TestControlCode(0x908);    // out: DeviceStatus[3]

struct InjectRequest {
    std::uint32_t device;  // kCanDevice, kNuvDevice or kAnyPendant
    std::uint32_t length;  // 1 to 14: fewer than 14 make a short read
    PendantFrame frame;
    std::uint8_t pad[2];
};
static_assert(sizeof(InjectRequest) == 24);

// The NUV probe's answer: `value` in 4 bytes with `bytes` returned, or a
// failed control when `fail` is not 0.
struct ProbeAnswer {
    std::uint32_t value;
    std::uint32_t bytes;
    std::uint32_t fail;
};

enum ControlMode : std::uint32_t {
    kControlAnswer = 0,  // answered at once (and held requests are answered now)
    kControlHold = 1,    // kept pending until answered, cancelled or the device removed
    kControlFail = 2,    // completed with an error
};

// How one control code of one device is answered from now on.
struct ControlRule {
    std::uint32_t device;
    std::uint32_t code;
    std::uint32_t mode;
};

enum EventKind : std::uint32_t {
    kEventOpen = 1,              // a handle opened
    kEventClose = 2,             // the last handle closed; first: reads still pending then
    kEventWritten = 3,           // a frame written; first: its byte count
    kEventStateReport = 4,       // IOCTL_SET_ADDRESS_STATE; first: identifier, second: state
    kEventControl = 5,           // a device control; first: code, second: ControlMode applied
    kEventControlCancelled = 6,  // a held control cancelled; first: code
    kEventReadCancelled = 7,     // a pending read cancelled by its caller
    kEventReadStarted = 8,       // a read arrived; first: reads pending with it
};

// One record of what the service did to a pendant device, oldest first.
struct DriverEvent {
    std::uint32_t kind;
    std::uint32_t device;
    std::uint32_t first;
    std::uint32_t second;
    PendantFrame frame;  // kEventWritten: the bytes written (zero past the count)
    std::uint8_t pad[2];
};
static_assert(sizeof(DriverEvent) == 32);

struct DeviceStatus {
    std::uint32_t present;       // the name exists
    std::uint32_t openFiles;     // handles open on it
    std::uint32_t pendingReads;  // reads waiting for a frame
    std::uint32_t heldControls;  // controls kept pending by a hold rule
    std::uint32_t queuedFrames;  // injected frames waiting for a read
};

}  // namespace zel::pendanttest
