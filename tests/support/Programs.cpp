/*
 * Builds paths to the programs under ZEL_BINARY_DIR, looks for a program in PATH and assembles the
 * daemon's arguments.
 */
#include "tests/support/Programs.h"

#include <unistd.h>

#include <cstdlib>

namespace zel::test {

std::string BuiltFile(const std::string& relative) { return std::string(ZEL_BINARY_DIR) + "/" + relative; }

bool ProgramOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // With "/usr/bin:/bin" the first colon is at 8, giving "/usr/bin"; start becomes 9, and "/bin"
    // is the last entry because no colon follows.
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Empty entries are skipped rather than taken as the current folder.
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

const std::string& ZelservicePath() {
    // Built on the first call and kept from then on, so the returned reference stays valid.
    static const std::string path = BuiltFile("app/posix/zelservice");
    return path;
}

const std::string& ZelctlPath() {
    static const std::string path = BuiltFile("tools/zelctl/zelctl");
    return path;
}

const std::string& ZelPeerPath() {
    static const std::string path = BuiltFile("tools/zel-peer/zel-peer");
    return path;
}

const std::string& PendantSimPath() {
    static const std::string path = BuiltFile("tools/zel-pendant-sim/zel-pendant-sim");
    return path;
}

std::vector<std::string> DaemonCommandLine(const std::string& settings, const std::string& devices,
                                           const std::string& input, const std::string& control) {
    // The log goes to stderr, so it ends up in the stream given as Launch::error.
    return {ZelservicePath(), "--settings", settings,    "--devices", devices, "--input", input,
            "--log",          "stderr",     "--control", control};
}

}  // namespace zel::test
