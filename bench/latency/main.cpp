// zel-latency: placeholder main while the daemon scenarios are wired in.
#include <cstdio>

#include "bench/latency/Floor.h"
#include "bench/latency/Stats.h"

int main() {
    using namespace zel::bench;
    const CpuPlan plan = PlanCpus();
    FloorOptions options;
    options.cpus = plan.work;
    options.events = 2000;
    std::printf("floor %s\n", FormatMicros(Summarise(RunFloor(options))).c_str());
    return 0;
}
