// \\.\KbFiltrDev: the keyboard filter device, only held open by the service;
// reads, writes and controls are refused (and controls recorded).
#include "tests/wine/drivers/Driver.h"

namespace zel::pendanttest {

const DeviceKind kFilterKind{L"\\Device\\KbFiltrDev", L"\\DosDevices\\KbFiltrDev", false, nullptr};

}  // namespace zel::pendanttest
