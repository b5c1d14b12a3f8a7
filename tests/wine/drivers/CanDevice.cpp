// \\.\LumCanPnP: pendant frames, and the address list with its count, list
// and state-report controls, answered from the list the tests set.
#include "tests/wine/drivers/Driver.h"

namespace zel::pendanttest {

namespace {

NTSTATUS CanControl(ControlCall& call) {
    switch (call.code) {
        case IOCTL_GET_ADDRESS_COUNT:
            if (call.outSize < sizeof(std::uint32_t)) return STATUS_BUFFER_TOO_SMALL;
            *static_cast<std::uint32_t*>(call.buffer) = g_answers.addressCount;
            call.returned = sizeof(std::uint32_t);
            return STATUS_SUCCESS;
        case IOCTL_GET_ADDRESS_LIST: {
            // The entries, then zeros up to the room given (count + 1 entries).
            auto* out = static_cast<AddressEntry*>(call.buffer);
            const std::uint32_t room = call.outSize / sizeof(AddressEntry);
            for (std::uint32_t i = 0; i < room; ++i) {
                out[i] = i < g_answers.addressCount ? g_answers.addresses[i] : AddressEntry{};
            }
            call.returned = room * sizeof(AddressEntry);
            return STATUS_SUCCESS;
        }
        case IOCTL_SET_ADDRESS_STATE: {
            if (call.inSize < sizeof(AddressStateReport) || call.outSize < sizeof(std::uint32_t)) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            const AddressStateReport report = *static_cast<const AddressStateReport*>(call.buffer);
            RecordEvent(kEventStateReport, kCanDevice, report.identifier, report.state);
            // The list keeps the state reported, so the next pass reports only changes.
            for (std::uint32_t i = 0; i < g_answers.addressCount; ++i) {
                if (g_answers.addresses[i].identifier == report.identifier) g_answers.addresses[i].state = report.state;
            }
            *static_cast<std::uint32_t*>(call.buffer) = 0;
            call.returned = sizeof(std::uint32_t);
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace

const DeviceKind kCanKind{L"\\Device\\LumCanPnP", L"\\DosDevices\\LumCanPnP", true, CanControl};

}  // namespace zel::pendanttest
