// Counts heap allocations made through the global operator new (replaced in
// this test binary), in every thread. A window counts what happens between
// its start and Count(); the first allocation inside an armed window keeps
// its size and call stack so a failure can say where it came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zel::alloc {

std::uint64_t Allocations();

class AllocationWindow {
public:
    AllocationWindow();
    ~AllocationWindow();
    AllocationWindow(const AllocationWindow&) = delete;
    AllocationWindow& operator=(const AllocationWindow&) = delete;

    std::uint64_t Count() const;
    // Size and call stack of the first allocation in the window, or empty.
    std::string FirstAllocation() const;

private:
    std::uint64_t start_;
};

}  // namespace zel::alloc
