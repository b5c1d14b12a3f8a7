/*
 * Drives a per-id event limiter on a simulated clock and event log, and checks that an id writes
 * at most one line a second while the rest are counted and reported later. The tests send events
 * through the limiter, move the clock by hand, and compare the lines that reached the log. A
 * held-back count comes out on the next event of that id or on a Flush, whichever happens first
 * once the second is over.
 */
#include "common/EventRateLimit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/SimPlatform.h"
#include "resources/EventCatalogue.h"
#include "tests/support/SimEventLines.h"

namespace zel {
namespace {

using Lines = std::vector<std::string>;

class EventRateLimitTest : public ::testing::Test {
protected:
    // The exact steps of 999 ms and 1 ms below need a clock that moves only through the tests' own
    // AdvanceMs calls.
    EventRateLimitTest() { sim.kernel.SetAutoAdvance(false); }
    Lines Events() const { return test::EventLines(sim.eventLog); }
    void Refused() { limit.Log(kEventlogWarningType, kEventSocketError, "10013", "Accept"); }

    sim::SimPlatform sim;
    // Must stay declared after sim: members are initialised in declaration order, and the limiter
    // is built from sim's event log and clock.
    CEventRateLimit limit{sim.platform.eventLog, sim.platform.clock};
};

TEST_F(EventRateLimitTest, AStormWritesOneLineASecondAndCountsTheRest) {
    for (int i = 0; i < 1000; ++i) Refused();
    EXPECT_EQ(Events(), (Lines{"80000005 t2 10013 Accept"}));
    sim.kernel.AdvanceMs(999);
    limit.Flush();
    Refused();
    EXPECT_EQ(Events().size(), 1u) << "still the same second";
    sim.kernel.AdvanceMs(1);
    Refused();  // a new second: the count first, then the line
    // The loop held back 999 of its 1000 events and the one at 999 ms makes 1000, so the count
    // line reads 1000 and names the limited id in hex.
    EXPECT_EQ(Events(), (Lines{"80000005 t2 10013 Accept", "80000020 t2 1000 0x80000005", "80000005 t2 10013 Accept"}));
}

TEST_F(EventRateLimitTest, FlushReportsTheCountOnceTheStormIsOver) {
    for (int i = 0; i < 5; ++i) Refused();
    // A Flush inside the running second writes nothing and must not lose the count either: the
    // next one still reports 4, the five events less the one written.
    limit.Flush();
    EXPECT_EQ(Events().size(), 1u);
    sim.kernel.AdvanceMs(1000);
    limit.Flush();
    limit.Flush();
    EXPECT_EQ(Events(), (Lines{"80000005 t2 10013 Accept", "80000020 t2 4 0x80000005"}));
    sim.kernel.AdvanceMs(5000);
    limit.Flush();
    EXPECT_EQ(Events().size(), 2u) << "nothing left out, nothing more to say";
}

TEST_F(EventRateLimitTest, EachIdHasItsOwnSecondAndQuietEventsAreAllWritten) {
    Refused();
    limit.Log(kEventlogErrorType, kEventCanError, "0x05");
    Refused();
    limit.Log(kEventlogErrorType, kEventCanError, "0x06");
    EXPECT_EQ(Events(), (Lines{"80000005 t2 10013 Accept", "c000000b t1 0x05"}));
    // Works off the counts still held for both ids, so that none of them turns up in the log after
    // the Clear below.
    for (int i = 0; i < 3; ++i) {
        sim.kernel.AdvanceMs(1500);
        limit.Flush();
    }
    sim.eventLog.Clear();
    // One event every 1.5 s is never held back.
    for (int i = 0; i < 3; ++i) {
        Refused();
        sim.kernel.AdvanceMs(1500);
        limit.Flush();
    }
    EXPECT_EQ(Events(), (Lines{"80000005 t2 10013 Accept", "80000005 t2 10013 Accept", "80000005 t2 10013 Accept"}));
}

TEST_F(EventRateLimitTest, MoreIdsThanPlacesAreWrittenUnlimited) {
    // The clock stands still, so both events of an id fall into the same second: kIds lines for
    // the limited ids plus 2 * 2 for the others.
    for (std::uint32_t i = 0; i < CEventRateLimit::kIds + 2; ++i) {
        limit.Log(kEventlogWarningType, 0x80000100 + i);
        limit.Log(kEventlogWarningType, 0x80000100 + i);
    }
    // The first kIds ids are limited; the two beyond them are written twice.
    EXPECT_EQ(Events().size(), CEventRateLimit::kIds + 4);
}

}  // namespace
}  // namespace zel
