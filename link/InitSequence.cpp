// The pendant start-up sequence: "ZEL init", 500 ms, the pendant's connected
// frame, then 500, 200 and 500 ms to its final state.
#include <iterator>

#include "link/DriverThread.h"
#include "common/Messages.h"
#include "common/ServiceLog.h"

namespace zel {

namespace {

struct InitTransition {
    std::int32_t next;
    std::uint32_t delayMs;  // posted as "WM_InitDelay"; 0 posts nothing
};

// Indexed by the current state, 0 to 6.
constexpr InitTransition kInitTransitions[] = {
    {1, 500}, {2, 0}, {3, 500}, {4, 200}, {5, 500}, {6, 0}, {6, 0},
};
constexpr std::int32_t kInitStates = static_cast<std::int32_t>(std::size(kInitTransitions));

}  // namespace

void CDriverThread::BeginInit() {
    LogServiceEvent(platform.eventLog, kEventlogInformationType, kEventZelInit);
    initState = 0;
    InitStep();
}

void CDriverThread::InitStep() {
    if (initState < 0 || initState >= kInitStates) {
        return;
    }
    const InitTransition& step = kInitTransitions[initState];
    initState = step.next;
    if (step.delayMs != 0) {
        PostToSelf(WM_InitDelay, step.delayMs);
    }
}

void CDriverThread::OnPendantConnected() {
    LogServiceEvent(platform.eventLog, kEventlogInformationType, kEventZelConnected);
    InitStep();
}

}  // namespace zel
