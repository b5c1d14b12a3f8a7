// The mouse emulation settings: whether it is allowed ("ZELMouse"), whether it
// is switched on, and the pointer step multiplier as presses of one cursor-key
// hold accumulate ("MouseStep0".."MouseStep4", "MouseSpeed0".."MouseSpeed4").
#pragma once

#include <array>
#include <cstdint>

#include "platform/Settings.h"

namespace zel {

class CMouseSettings {
public:
    // Reads the settings store once; later changes count from the next start.
    explicit CMouseSettings(ISettings& settings);

    // The multiplier for a repeat count: speeds[i] of the highest i in 1..4
    // whose threshold steps[i] the count exceeds, else speeds[0].
    std::int32_t SpeedFor(std::int32_t count) const;
    bool InMouseMode() const { return enabled && mouseModeOn; }
    void ToggleMouseMode() { mouseModeOn = !mouseModeOn; }

    std::array<std::int32_t, 5> steps{0, 5, 10, 15, 20};
    std::array<std::int32_t, 5> speeds{1, 2, 5, 10, 10};
    bool enabled = false;
    bool mouseModeOn = false;
};

}  // namespace zel
