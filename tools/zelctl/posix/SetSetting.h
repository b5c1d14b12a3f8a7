// zelctl set NAME VALUE on Linux: the settings file changed in place (its
// comments, order and format kept), written atomically, then the daemon asked
// to re-read it.
#pragma once

#include "tools/zelctl/ZelctlCommands.h"

namespace zel::zelctl {

int SetSetting(const Command& command);

}  // namespace zel::zelctl
