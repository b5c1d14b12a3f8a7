// Sim performance counter: the kernel's virtual clock, 10 MHz.
#pragma once

#include "platform/Clock.h"
#include "platform/sim/SimKernel.h"

namespace zel::sim {

class SimClock final : public IClock {
public:
    explicit SimClock(SimKernel& kernel) : kernel_(kernel) {}

    std::int64_t QueryPerformanceCounter() override;
    std::int64_t QueryPerformanceFrequency() override;

private:
    SimKernel& kernel_;
};

}  // namespace zel::sim
