/*
 * Helpers that work through the target's queue and clock alone, so a case behaves alike on any
 * platform.
 */
#include "tests/contract/Contract.h"

namespace zel::contract {

const char* KindName(Kind kind) { return kind == Kind::Sim ? "sim" : kind == Kind::Posix ? "posix" : "win32"; }

void Contract::MakeQueue() {
    Message ignored;
    target->Queue().PeekMessage(ignored, kPmNoRemove);
}

bool Contract::NextMessage(Message& msg, std::uint32_t timeoutMs) {
    const std::int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        if (target->Queue().PeekMessage(msg, kPmRemove)) return true;
        // Recomputed after every wait, since a wait can end without a message to take; a timeout
        // of 0 still gets one peek.
        const std::int64_t left = deadline - NowMs();
        if (left <= 0) return false;
        target->Queue().MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<std::uint32_t>(left), kQsAllInput, 0);
    }
}

std::int64_t Contract::NowMs() {
    IClock& clock = target->Clock();
    // Multiplying first keeps the fraction: 15,000,000 ticks at 10,000,000 per second give 1500,
    // not 1000.
    return clock.QueryPerformanceCounter() * 1000 / clock.QueryPerformanceFrequency();
}

}  // namespace zel::contract
