// Counts heap allocations made through the global operator new (replaced in
// this test binary), in every thread; or, built into the preloaded counter
// (AllocationPreload.cpp), every malloc of a process it is loaded into. A window counts what happens between
// its start and Count(); the first allocation inside an armed window keeps
// its size and call stack so a failure can say where it came from.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zel::alloc {

std::uint64_t Allocations();
// Counts one allocation of `size` bytes (the replaced allocation functions
// call it).
void Note(std::size_t size);
// Moves the count into `counter` (shared memory a preloaded counter maps).
void CountInto(std::atomic<std::uint64_t>* counter);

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
