// zelservice --session-agent: the agent inside a desktop session.
#pragma once

#include "platform/posix/service/PosixOptions.h"

namespace zel::posix {

// Runs until SIGTERM or SIGINT (exit 0), or until the session goes away or
// offers nothing to type through (exit 1).
int RunSessionAgent(const DaemonOptions& options);

}  // namespace zel::posix
