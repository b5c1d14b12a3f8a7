// \\.\NuvRax: pendant frames, and the probe control answered as the tests set.
#include "tests/wine/drivers/Driver.h"

#include "link/PendantDevices.h"

namespace zel::pendanttest {

namespace {

NTSTATUS NuvControl(ControlCall& call) {
    if (call.code != kIoctlNuvProbe) return STATUS_INVALID_DEVICE_REQUEST;
    const ProbeAnswer& probe = g_answers.probe;
    if (probe.fail != 0) return STATUS_UNSUCCESSFUL;
    if (call.inSize < kNuvProbeInputSize || call.outSize < sizeof(std::uint32_t)) return STATUS_BUFFER_TOO_SMALL;
    *static_cast<std::uint32_t*>(call.buffer) = probe.value;
    // The byte count is the tests' to choose; it never exceeds the room given.
    call.returned = probe.bytes < call.outSize ? probe.bytes : call.outSize;
    return STATUS_SUCCESS;
}

}  // namespace

const DeviceKind kNuvKind{L"\\Device\\NuvRax", L"\\DosDevices\\NuvRax", true, NuvControl};

}  // namespace zel::pendanttest
