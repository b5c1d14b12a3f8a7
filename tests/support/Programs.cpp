#include "tests/support/Programs.h"

namespace zel::test {

std::string BuiltFile(const std::string& relative) { return std::string(ZEL_BINARY_DIR) + "/" + relative; }

const std::string& ZelservicePath() {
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
    return {ZelservicePath(), "--settings", settings,    "--devices", devices, "--input", input,
            "--log",          "stderr",     "--control", control};
}

}  // namespace zel::test
