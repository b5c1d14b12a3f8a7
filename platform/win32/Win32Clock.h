// The clock on the performance counter.
#pragma once

#include "platform/Clock.h"

namespace zel::win32 {

class Win32Clock final : public IClock {
public:
    std::int64_t QueryPerformanceCounter() override;
    std::int64_t QueryPerformanceFrequency() override;
};

}  // namespace zel::win32
