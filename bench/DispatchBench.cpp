// One key event on the main thread: Dispatch of a key code byte, from the
// keyboard state sample to the records handed to the (stubbed) input sink.
// Each iteration is a press and its release, so latches and held keys end
// where they began.
#include <benchmark/benchmark.h>

#include "bench/CoreFixture.h"
#include "platform/KeyboardLayouts.h"

namespace zel::bench {
namespace {

constexpr std::uint8_t kRelease = 0x80;
constexpr std::uint8_t kCodeA = 63;       // 'a'
constexpr std::uint8_t kCodeEquals = 72;  // '=': Shift+0 on the German layout
constexpr std::uint8_t kCodeF9 = 1;       // a plain virtual key
constexpr std::uint8_t kCodeUp = 58;      // cursor up

void DispatchKey(benchmark::State& state, KeyboardLayout layout, std::uint8_t code) {
    CoreFixture core;
    core.quiet.SetCurrentThread(kMainThread);
    core.quiet.SetLayout(layout);
    const std::uint64_t before = core.quiet.RecordsSent();
    for (auto _ : state) {
        core.keys.Dispatch(code);
        core.keys.Dispatch(static_cast<std::uint8_t>(code | kRelease));
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.counters["records/event"] = benchmark::Counter(static_cast<double>(core.quiet.RecordsSent() - before) /
                                                         static_cast<double>(2 * state.iterations()));
}

BENCHMARK_CAPTURE(DispatchKey, us_letter_a, kLayoutUsEnglish, kCodeA);
BENCHMARK_CAPTURE(DispatchKey, de_letter_a, kLayoutGerman, kCodeA);
BENCHMARK_CAPTURE(DispatchKey, us_equals, kLayoutUsEnglish, kCodeEquals);
BENCHMARK_CAPTURE(DispatchKey, de_equals_shifted, kLayoutGerman, kCodeEquals);
BENCHMARK_CAPTURE(DispatchKey, us_f9, kLayoutUsEnglish, kCodeF9);
BENCHMARK_CAPTURE(DispatchKey, de_cursor_up, kLayoutGerman, kCodeUp);

}  // namespace
}  // namespace zel::bench
