#include "keys/MouseSettings.h"

#include <cstdio>

#include "common/Params.h"

namespace zel {

CMouseSettings::CMouseSettings(ISettings& settings) {
    enabled = ReadParamDword(settings, "ZELMouse", 0) != 0;
    for (int i = 0; i < 5; ++i) {
        char stepName[16];
        char speedName[16];
        std::snprintf(stepName, sizeof stepName, "MouseStep%d", i);
        std::snprintf(speedName, sizeof speedName, "MouseSpeed%d", i);
        // A DWORD of 0x80000000 or more is a negative number.
        steps[i] = static_cast<std::int32_t>(ReadParamDword(settings, stepName, static_cast<std::uint32_t>(steps[i])));
        speeds[i] =
            static_cast<std::int32_t>(ReadParamDword(settings, speedName, static_cast<std::uint32_t>(speeds[i])));
    }
}

std::int32_t CMouseSettings::SpeedFor(std::int32_t count) const {
    std::int32_t result = speeds[0];
    // Independent tests in rising order; steps[0] takes no part.
    for (int i = 1; i < 5; ++i) {
        if (count > steps[i]) result = speeds[i];
    }
    return result;
}

}  // namespace zel
