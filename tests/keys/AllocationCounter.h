// Counts the heap allocations of this test program while counting is on.
#pragma once

#include <cstddef>

namespace zel::test {

void StartCountingAllocations();
// Stops counting; the number of allocations since the start.
std::size_t StopCountingAllocations();

}  // namespace zel::test
