// The test drivers' shared part: one kernel driver with the three pendant
// devices and the control device, all state behind the I/O manager's cancel
// lock. Test fixtures for the Wine stage only: never for a real machine.
#pragma once

#include "tests/wine/drivers/KernelHeaders.h"

#include <cstdint>

#include "link/AddressEntry.h"
#include "tests/wine/drivers/PendantTestControl.h"

namespace zel::pendanttest {

// One device control as METHOD_BUFFERED carries it: one buffer both ways.
struct ControlCall {
    std::uint32_t code;
    void* buffer;
    std::uint32_t inSize;
    std::uint32_t outSize;
    ULONG_PTR returned;  // bytes of the answer
};

// Answers a control of a pendant device; runs with the lock held.
using ControlHandler = NTSTATUS (*)(ControlCall& call);

struct DeviceKind {
    const wchar_t* deviceName;  // \Device\NAME
    const wchar_t* linkName;    // \DosDevices\NAME, what \\.\NAME opens
    bool carriesFrames;         // reads and writes of pendant frames
    ControlHandler control;     // nullptr: no controls
};

extern const DeviceKind kCanKind;
extern const DeviceKind kNuvKind;
extern const DeviceKind kFilterKind;
extern const DeviceKind kTestKind;

inline constexpr std::uint32_t kMaxAddresses = 64;

// What the tests set for the devices to answer; used under the lock.
struct TestAnswers {
    AddressEntry addresses[kMaxAddresses];
    std::uint32_t addressCount;
    ProbeAnswer probe;
};
extern TestAnswers g_answers;

// The lock of all driver state: the cancel lock, which cancel routines hold
// when they are called.
class DriverLock {
public:
    DriverLock() { IoAcquireCancelSpinLock(&irql_); }
    ~DriverLock() { IoReleaseCancelSpinLock(irql_); }
    DriverLock(const DriverLock&) = delete;
    DriverLock& operator=(const DriverLock&) = delete;

private:
    KIRQL irql_;
};

// Records one event for the tests; with the lock held.
void RecordEvent(EventKind kind, std::uint32_t device, std::uint32_t first, std::uint32_t second,
                 const void* bytes = nullptr, std::uint32_t size = 0);

// The control device's operations; each takes the lock itself.
NTSTATUS InjectFrame(const InjectRequest& request);
std::uint32_t TakeEvents(DriverEvent* out, std::uint32_t room);
NTSTATUS SetControlRule(const ControlRule& rule);
NTSTATUS UnplugDevice(std::uint32_t device);
NTSTATUS RemoveDevice(std::uint32_t device);
NTSTATUS RestoreDevice(std::uint32_t device);
void QueryDevices(DeviceStatus (&out)[kPendantDeviceCount]);

// The control device's dispatch; runs without the lock.
NTSTATUS TestControl(ControlCall& call);

}  // namespace zel::pendanttest
