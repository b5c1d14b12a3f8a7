// zelservice --session-agent: the agent inside a desktop session.
#pragma once

#include "platform/posix/service/PosixOptions.h"

namespace zel::posix {

// Runs until SIGTERM or SIGINT (exit 0), until the session goes away (exit 1),
// or ends at once when it offers nothing to type through (exit 3).
int RunSessionAgent(const DaemonOptions& options);

}  // namespace zel::posix
