// The session agent's hop (zel-latency --agent-hop): a pendant key's time
// from the device's write to the write into the display server, through the
// daemon and its session agent, against the daemon typing into the same kind
// of display server itself, measured on the same run, round by round in turn.
//
// Each path has a daemon, a pendant device and a display server of its own,
// so that neither path's server sees the other's traffic. Both ends are hop
// stamps (platform/posix/HopStamps.h): the key's time starts just before its
// frame leaves the harness and ends when the process typing it has written
// the record to the server (xtest: the XTest sink's flush, in the daemon on
// the direct path and in the agent on the other). The agent's path is split
// into device write -> driver read -> post to main -> sent to the agent ->
// agent received -> input written; the direct path into its first two hops
// and post -> input written.
//
// wayland: the agent types through the virtual keyboard into headless sway,
// run as a desktop user (sway refuses root); the direct path is what the
// daemon does on a Wayland desktop without an agent, its uinput, written
// into the uinput device's stand-in (tests/support/UinputStandIn.cpp), so
// the compositor's own read of a real device is not in that figure.
#pragma once

#include <cstdint>
#include <string>

#include "bench/latency/Host.h"

namespace zel::bench {

struct AgentHopOptions {
    std::string bin;  // the build's binaries (app/posix/zelservice, tests/alloc)
    // The agent's backend: xtest (both paths type into an Xvfb of their own)
    // or wayland (the agent into headless sway, the daemon into its uinput).
    std::string backend;
    std::string sessionUser = "zelsession";  // wayland: the user sway and the agent run as
    std::string work;
    int events = 10000;  // per path, over all rounds of a condition
    int rounds = 5;
    std::int64_t spacingNs = 2'000'000;
    bool load = true;               // also with the other cores loaded
    bool countAllocations = false;  // the daemons and the agent with the preloaded counter
    // Not 0: the harness sets the agent's threads to this niceness once it
    // runs (an agent started by the session has the session's, 0).
    int agentNice = 0;
    CpuPlan cpus{};
};

// Runs both paths and prints their figures; 0 when every series ran to the
// end with every event typed, 1 (with the reason printed) otherwise.
int RunAgentHop(const AgentHopOptions& options);

}  // namespace zel::bench
