// Text for the sim's call log.
#pragma once

#include <cstdint>
#include <string>

namespace zel::sim {

// A handle, flag word or other value as "0x" and lower-case hex digits.
std::string Hex(std::uintptr_t value);

}  // namespace zel::sim
