// A batch of five records (the most one key event makes) delivered to a
// stubbed input sink, the 1 ms pauses stubbed too.
#include <benchmark/benchmark.h>

#include "bench/common/QuietPlatform.h"
#include "keys/InputBatch.h"

namespace zel::bench {
namespace {

void FiveRecords(benchmark::State& state) {
    QuietPlatform quiet;
    for (auto _ : state) {
        CInputBatch batch(quiet.Get(), kLayoutGerman);
        batch.AddKey(0x10, false, true);   // Shift
        batch.AddKey(0x11, false, true);   // Ctrl
        batch.AddKey(0x12, false, true);   // Alt
        batch.AddKey(0x51, false, true);   // Q
        batch.AddKey(0x51, false, false);  // Q released
    }
    state.SetItemsProcessed(state.iterations() * 5);
    benchmark::DoNotOptimize(quiet.RecordsSent());
}
BENCHMARK(FiveRecords);

}  // namespace
}  // namespace zel::bench
