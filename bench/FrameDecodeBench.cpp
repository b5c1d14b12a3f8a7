// Decoding one pendant frame on the driver thread, up to the post of its
// message to the main thread.
#include <benchmark/benchmark.h>

#include "bench/CoreFixture.h"
#include "link/PendantFrame.h"

namespace zel::bench {
namespace {

void DecodeFrames(benchmark::State& state, PendantFrame frame) {
    CoreFixture core;
    core.quiet.SetCurrentThread(kDriverThread);
    CDriverThread& thread = core.service.driverThread;
    for (auto _ : state) {
        WorkerTestView::Decode(thread, frame);
        core.quiet.ClearQueues();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(DecodeFrames, key, MakeFrame(kFrameFromPendant, kFrameIdKey, 1, 0x05));
BENCHMARK_CAPTURE(DecodeFrames, key_high, MakeFrame(kFrameFromPendant, kFrameIdKeyHigh, 1, 0x03));
BENCHMARK_CAPTURE(DecodeFrames, key_switch, MakeFrame(kFrameFromPendant, kFrameIdKeySwitch, 1, 0x20));
BENCHMARK_CAPTURE(DecodeFrames, ignored_id, MakeFrame(kFrameFromPendant, 0x301, 1, 0x00));
// A frame of the wrong kind is reported with the whole frame as text.
BENCHMARK_CAPTURE(DecodeFrames, bad_kind, MakeFrame(3, kFrameIdKey, 8, 0x55));

}  // namespace
}  // namespace zel::bench
