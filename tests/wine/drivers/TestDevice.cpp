// \\.\ZelPendantTest: the tests' controls over the three pendant devices.
#include "tests/wine/drivers/Driver.h"

namespace zel::pendanttest {

namespace {

// Copies a fixed-size request out of the control's buffer. Input shorter than T is refused and
// value keeps what it held; longer input is accepted and the surplus ignored.
template <typename T>
bool In(const ControlCall& call, T& value) {
    if (call.inSize < sizeof(T)) return false;
    value = *static_cast<const T*>(call.buffer);
    return true;
}

// The input length alone gives the number of entries, so it must be a whole multiple of the entry
// size and at most kMaxAddresses. Empty input passes both tests and sets an empty list.
NTSTATUS SetAddresses(const ControlCall& call) {
    if (call.inSize % sizeof(AddressEntry) != 0 || call.inSize / sizeof(AddressEntry) > kMaxAddresses) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto* entries = static_cast<const AddressEntry*>(call.buffer);
    // Held over the count and the entries together, so no other holder of the lock sees the new
    // count with old entries.
    DriverLock lock;
    g_answers.addressCount = call.inSize / sizeof(AddressEntry);
    for (std::uint32_t i = 0; i < g_answers.addressCount; ++i) g_answers.addresses[i] = entries[i];
    return STATUS_SUCCESS;
}

// Shared by the controls whose whole input is one device number; the action's own status becomes
// the answer.
NTSTATUS DeviceAction(const ControlCall& call, NTSTATUS (*action)(std::uint32_t)) {
    std::uint32_t device = 0;
    return In(call, device) ? action(device) : STATUS_INVALID_PARAMETER;
}

}  // namespace

NTSTATUS TestControl(ControlCall& call) {
    switch (call.code) {
        case kIoctlInjectFrame: {
            InjectRequest request{};
            return In(call, request) ? InjectFrame(request) : STATUS_INVALID_PARAMETER;
        }
        case kIoctlTakeEvents:
            // The division rounds down, so only whole events are asked for. TakeEvents counts
            // events while returned counts bytes, hence the multiplication.
            call.returned = TakeEvents(static_cast<DriverEvent*>(call.buffer), call.outSize / sizeof(DriverEvent)) *
                            sizeof(DriverEvent);
            return STATUS_SUCCESS;
        case kIoctlSetAddresses:
            return SetAddresses(call);
        case kIoctlSetProbe: {
            ProbeAnswer probe{};
            if (!In(call, probe)) return STATUS_INVALID_PARAMETER;
            DriverLock lock;
            g_answers.probe = probe;
            return STATUS_SUCCESS;
        }
        case kIoctlSetControlRule: {
            ControlRule rule{};
            return In(call, rule) ? SetControlRule(rule) : STATUS_INVALID_PARAMETER;
        }
        case kIoctlUnplug:
            return DeviceAction(call, UnplugDevice);
        case kIoctlRemove:
            return DeviceAction(call, RemoveDevice);
        case kIoctlRestore:
            return DeviceAction(call, RestoreDevice);
        case kIoctlQueryDevices: {
            DeviceStatus status[kPendantDeviceCount];
            // Checked before anything is gathered, so a short buffer gets no partial answer.
            if (call.outSize < sizeof status) return STATUS_BUFFER_TOO_SMALL;
            QueryDevices(status);
            auto* out = static_cast<DeviceStatus*>(call.buffer);
            for (std::uint32_t i = 0; i < kPendantDeviceCount; ++i) out[i] = status[i];
            call.returned = sizeof status;
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

const DeviceKind kTestKind{L"\\Device\\ZelPendantTest", L"\\DosDevices\\ZelPendantTest", false, nullptr};

}  // namespace zel::pendanttest
