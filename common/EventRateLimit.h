// Events a storm from outside can repeat without end (a refused station, a
// bad frame): at most one line per second per event id. The lines left out
// are counted, and the count is written as one line of its own once that
// second is over: before the next line of the same id, or by Flush.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "platform/Clock.h"
#include "platform/EventLog.h"

namespace zel {

class CEventRateLimit {
public:
    CEventRateLimit(IEventLog& log, IClock& clock);

    // LogServiceEvent, unless a line of this id was written less than a
    // second ago; then it is only counted. True when written.
    bool Log(std::uint16_t type, std::uint32_t id, const char* second = nullptr, const char* third = nullptr);
    // Writes the count of every id whose second is over and that left lines
    // out. Called on every turn of the owning thread's loop.
    void Flush();

    static constexpr std::size_t kIds = 8;  // distinct ids limited at a time; more are written unlimited

private:
    struct Slot {
        std::uint32_t id = 0;
        std::int64_t writtenAt = 0;  // counter value of the last line written
        bool written = false;        // a line of this id was written since the place was taken
        std::uint32_t leftOut = 0;
        bool used = false;
    };
    Slot* SlotFor(std::uint32_t id);  // mutex_ held; null when every slot holds another id
    bool SecondOver(const Slot& slot, std::int64_t now);
    void WriteLeftOut(Slot& slot, std::int64_t now);  // mutex_ held

    IEventLog& log_;
    IClock& clock_;
    std::mutex mutex_;
    std::array<Slot, kIds> slots_{};
};

}  // namespace zel
