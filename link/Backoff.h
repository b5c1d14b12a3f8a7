// A retry delay that grows: the first attempt waits startMs, each further
// one twice the one before (stepMs after a start of 0), never more than
// limitMs; Reset goes back to the start.
#pragma once

#include <cstdint>

namespace zel {

class CBackoff {
public:
    constexpr CBackoff(std::uint32_t startMs, std::uint32_t stepMs, std::uint32_t limitMs)
        : start_(startMs), step_(stepMs), limit_(limitMs), next_(startMs) {}

    // The delay of this attempt; the next one is longer.
    std::uint32_t Next() {
        const std::uint32_t delay = next_;
        const std::uint32_t grown = delay == 0 ? step_ : (delay > limit_ / 2 ? limit_ : delay * 2);
        next_ = grown < limit_ ? grown : limit_;
        return delay;
    }
    void Reset() { next_ = start_; }

private:
    std::uint32_t start_;
    std::uint32_t step_;
    std::uint32_t limit_;
    std::uint32_t next_;
};

}  // namespace zel
