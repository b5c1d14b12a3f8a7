// The pendant start-up sequence: "ZEL init", 500 ms, the pendant's connected
// frame, then 500, 200 and 500 ms to its final state.
#include <iterator>

#include "common/Messages.h"
#include "common/ServiceLog.h"
#include "link/DriverThread.h"

namespace zel {

namespace {

struct InitTransition {
    InitState next;
    std::uint32_t delayMs;  // posted as "WM_InitDelay"; 0 posts nothing
};

// Indexed by the current state.
constexpr InitTransition kInitTransitions[] = {
    {InitState::FirstDelay, 500}, {InitState::WaitingForPendant, 0}, {InitState::ConnectedDelay, 500},
    {InitState::ShortDelay, 200}, {InitState::LastDelay, 500},       {InitState::Done, 0},
    {InitState::Done, 0},
};
constexpr std::int32_t kInitStates = static_cast<std::int32_t>(std::size(kInitTransitions));

}  // namespace

void CDriverThread::BeginInit() {
    LogServiceEvent(platform.eventLog, kEventlogInformationType, kEventZelInit);
    initState = InitState::Begun;
    InitStep();
}

void CDriverThread::InitStep() {
    const auto index = static_cast<std::int32_t>(initState);
    if (index < 0 || index >= kInitStates) {
        return;
    }
    const InitTransition& step = kInitTransitions[index];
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
