// zelctl.exe settings and check-settings: the service's parameter key read
// straight from the registry (the service reads "Port" at every start and the
// other values at process start, so what is stored is what the next start
// uses).
#pragma once

namespace zel::zelctl {

int ShowRegistrySettings();
int CheckRegistrySettings();

}  // namespace zel::zelctl
