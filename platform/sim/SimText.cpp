/*
 * Formats a value as hex text without leading zeros: 255 gives "0xff".
 */
#include "platform/sim/SimText.h"

#include <cstdio>

namespace zel::sim {

std::string Hex(std::uintptr_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace zel::sim
