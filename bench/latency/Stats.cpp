/*
 * Turns raw latency samples into nearest-rank percentiles and formats these as microseconds or as
 * multiples of a floor.
 */
#include "bench/latency/Stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zel::bench {
namespace {

double Rank(const std::vector<std::int64_t>& sorted, double fraction) {
    const auto n = sorted.size();
    auto index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(n)));
    index = std::clamp<std::size_t>(index, 1, n) - 1;
    return static_cast<double>(sorted[index]);
}

// A floor of zero, as from an empty set, gives 0 instead of a division by zero.
double Ratio(double value, double floor) { return floor > 0 ? value / floor : 0.0; }

}  // namespace

// Sorts its own copy, so the caller's samples keep their order.
Percentiles Summarise(std::vector<std::int64_t> samples) {
    Percentiles p;
    p.count = samples.size();
    if (samples.empty()) return p;
    std::sort(samples.begin(), samples.end());
    p.p50 = Rank(samples, 0.50);
    p.p99 = Rank(samples, 0.99);
    p.p999 = Rank(samples, 0.999);
    p.max = static_cast<double>(samples.back());
    return p;
}

std::string FormatMicros(const Percentiles& p) {
    char text[160];
    std::snprintf(text, sizeof text, "p50 %8.1f us  p99 %8.1f us  p99.9 %8.1f us  max %9.1f us  (n=%zu)", p.p50 / 1e3,
                  p.p99 / 1e3, p.p999 / 1e3, p.max / 1e3, p.count);
    return text;
}

std::string FormatRatios(const Percentiles& value, const Percentiles& floor) {
    char text[160];
    std::snprintf(text, sizeof text, "p50 x%.2f  p99 x%.2f  p99.9 x%.2f  max x%.2f", Ratio(value.p50, floor.p50),
                  Ratio(value.p99, floor.p99), Ratio(value.p999, floor.p999), Ratio(value.max, floor.max));
    return text;
}

}  // namespace zel::bench
