// The clock: the performance counter. Time always comes from here, so tests
// move a virtual clock instead of sleeping.
#pragma once

#include "platform/Types.h"

namespace zel {

class IClock {
public:
    virtual ~IClock() = default;

    virtual std::int64_t QueryPerformanceCounter() = 0;
    virtual std::int64_t QueryPerformanceFrequency() = 0;
};

}  // namespace zel
