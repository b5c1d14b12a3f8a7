// zelctl.exe settings and check-settings: the service's parameter key read
// straight from the registry (the service reads "Port" at every start and the
// other values at process start, so what is stored is what the next start
// uses).
#pragma once

#include "tools/zelctl/ZelctlCommands.h"

namespace zel::zelctl {

int ShowRegistrySettings();
int CheckRegistrySettings();
// set NAME VALUE: the value checked as check-settings would, written with
// RegSetValueEx as a REG_DWORD, then the service asked to re-read it.
int SetRegistrySetting(const Command& command);

}  // namespace zel::zelctl
