// Keys typed at a terminal as pendant key codes.
#pragma once

#include <cstdint>
#include <string>

namespace zel::pendantsim {

// The key at the start of the input: its pendant key code, with consumed
// set to the bytes it takes. 0 when the start is a prefix of a key sequence
// that has not arrived whole yet (consumed 0); -1 for input no key stands
// for (consumed is the bytes to skip).
int MatchKey(const std::string& input, bool moreMayFollow, std::size_t& consumed);

}  // namespace zel::pendantsim
