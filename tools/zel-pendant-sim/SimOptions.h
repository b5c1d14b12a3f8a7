// Command line of zel-pendant-sim.
#pragma once

#include <cstdint>
#include <string>

namespace zel::pendantsim {

struct SimOptions {
    std::string devicesDir;
    bool can = true;
    bool nuv = true;
    bool filter = true;
    bool pty = false;
    bool pushCount = true;  // the CAN driver pushes its address count as a standing answer
    std::uint32_t nuvProbeValue = 0x02000000;
    std::uint32_t nuvProbeBytes = 4;
    bool whileUnfocused = false;  // terminal keys go out only while the terminal has no focus
    bool help = false;
};

// False with a message for a bad command line.
bool ParseOptions(int argc, char** argv, SimOptions& options, std::string& error);
std::string UsageText();

}  // namespace zel::pendantsim
