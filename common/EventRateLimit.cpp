/*
 * Holds back repeated events with a small fixed table of slots, one per id. Log decides under the
 * mutex whether a line is written or only counted. Flush reports the counts and frees quiet slots,
 * so other ids can take them.
 */
#include "common/EventRateLimit.h"

#include <cstdio>

#include "common/ServiceLog.h"

namespace zel {

CEventRateLimit::CEventRateLimit(IEventLog& log, IClock& clock) : log_(log), clock_(clock) {}

// Scans the whole table before taking a free slot, because the id may sit behind one that Flush
// released.
CEventRateLimit::Slot* CEventRateLimit::SlotFor(std::uint32_t id) {
    Slot* free = nullptr;
    for (Slot& slot : slots_) {
        if (slot.used && slot.id == id) return &slot;
        if (!slot.used && free == nullptr) free = &slot;
    }
    if (free != nullptr) {
        free->used = true;
        free->id = id;
        free->leftOut = 0;
        free->written = false;
    }
    return free;
}

bool CEventRateLimit::SecondOver(const Slot& slot, std::int64_t now) {
    const std::int64_t frequency = clock_.QueryPerformanceFrequency();
    // Without a usable frequency nothing is held back. At 1000 ticks per second, a line at 5000
    // holds back one at 5999 but not one at 6000.
    return frequency <= 0 || now - slot.writtenAt >= frequency;
}

void CEventRateLimit::WriteLeftOut(Slot& slot, std::int64_t now) {
    char count[16];
    char id[16];
    std::snprintf(count, sizeof count, "%u", static_cast<unsigned>(slot.leftOut));
    std::snprintf(id, sizeof id, "0x%08lx", static_cast<unsigned long>(slot.id));
    LogServiceEvent(log_, kEventlogWarningType, kEventNotLogged, count, id);
    slot.leftOut = 0;
    slot.writtenAt = now;
}

bool CEventRateLimit::Log(std::uint16_t type, std::uint32_t id, const char* second, const char* third) {
    {
        std::lock_guard lock(mutex_);
        Slot* slot = SlotFor(id);
        if (slot != nullptr) {
            const std::int64_t now = clock_.QueryPerformanceCounter();
            if (slot->written && !SecondOver(*slot, now)) {
                ++slot->leftOut;
                return false;
            }
            if (slot->leftOut != 0) WriteLeftOut(*slot, now);
            slot->written = true;
            slot->writtenAt = now;
        }
    }
    return LogServiceEvent(log_, type, id, second, third);
}

void CEventRateLimit::Flush() {
    std::lock_guard lock(mutex_);
    const std::int64_t now = clock_.QueryPerformanceCounter();
    for (Slot& slot : slots_) {
        if (!slot.used) continue;
        if (!SecondOver(slot, now)) continue;
        // Writing the count also restarts the slot's second, so the slot is freed one second later
        // at the earliest.
        if (slot.leftOut != 0) {
            WriteLeftOut(slot, now);
        } else {
            slot.used = false;  // quiet for a second: the place is free again
        }
    }
}

}  // namespace zel
