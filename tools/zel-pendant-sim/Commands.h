// The simulator's command lines.
#pragma once

#include <string>

#include "Simulator.h"

namespace zel::pendantsim {

enum class CommandResult { Done, Quit };

// Carries out one line; a bad line is answered with an error line.
CommandResult RunCommand(Simulator& simulator, const std::string& line);

}  // namespace zel::pendantsim
