// Percentiles of a set of latencies, in nanoseconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel::bench {

struct Percentiles {
    std::size_t count = 0;
    double p50 = 0;
    double p99 = 0;
    double p999 = 0;
    double max = 0;
};

// Nearest-rank percentiles; an empty set gives all zeros.
Percentiles Summarise(std::vector<std::int64_t> samples);

// "p50 27.1 us  p99 83.0 us  p99.9 210.4 us  max 1.2 ms" style, in microseconds.
std::string FormatMicros(const Percentiles& p);
// Each percentile of `value` divided by that of `floor`.
std::string FormatRatios(const Percentiles& value, const Percentiles& floor);

}  // namespace zel::bench
