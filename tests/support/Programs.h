// The programs of this build the tests run, the daemon's command line, and
// whether an installed program is there.
#pragma once

#include <string>
#include <vector>

namespace zel::test {

const std::string& ZelservicePath();  // app/posix/zelservice
const std::string& ZelctlPath();      // tools/zelctl/zelctl
const std::string& ZelPeerPath();     // tools/zel-peer/zel-peer
const std::string& PendantSimPath();  // tools/zel-pendant-sim/zel-pendant-sim
// A file of the build tree, by its path below the top.
std::string BuiltFile(const std::string& relative);
// Whether a program of that name is in a folder of PATH (/usr/bin:/bin
// without PATH), to skip a test that needs a program not installed.
bool ProgramOnPath(const std::string& name);

// zelservice with its settings file, devices folder, input ("record:FILE",
// "xtest", ...), the event log on standard error, and its control socket.
std::vector<std::string> DaemonCommandLine(const std::string& settings, const std::string& devices,
                                           const std::string& input, const std::string& control);

}  // namespace zel::test
