/*
 * Checks how one service event is written: open the event source, report, close the source again.
 * The tests call LogServiceEvent on a simulated event log and look at the stored entries, the
 * rendered text and the order of the calls. Failures are switched on in the simulator to see what
 * is returned and whether the source stays open.
 */
#include "common/ServiceLog.h"

#include <gtest/gtest.h>

#include "platform/sim/SimPlatform.h"

namespace zel {
namespace {

class ServiceLogTest : public ::testing::Test {
protected:
    sim::SimPlatform sim;
};

// The two optional strings passed in and the list the entry should hold; a null pointer means the
// string is absent.
struct SlotCase {
    const char* second;
    const char* third;
    std::vector<std::string> strings;
};

TEST_F(ServiceLogTest, ServiceNameComesFirstAndPresentStringsTakeTheNextSlots) {
    const SlotCase cases[] = {
        {nullptr, nullptr, {"ZelService"}},
        {"5100", nullptr, {"ZelService", "5100"}},
        {"5100", "10048", {"ZelService", "5100", "10048"}},
        {nullptr, "10048", {"ZelService", "10048"}},  // a missing %2 moves %3 up
    };
    for (const SlotCase& c : cases) {
        // The log is shared by all rows, and each one expects exactly a single entry.
        sim.eventLog.Clear();
        EXPECT_TRUE(LogServiceEvent(sim.platform.eventLog, kEventlogWarningType, kEventListenError, c.second, c.third));
        const auto entries = sim.eventLog.Entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].strings, c.strings);
        EXPECT_EQ(entries[0].source, "ZelService");
        EXPECT_EQ(entries[0].type, kEventlogWarningType);
        EXPECT_EQ(entries[0].category, 0);
        EXPECT_EQ(entries[0].id, kEventListenError);
    }
}

TEST_F(ServiceLogTest, ListeningFailureRendersErrorBeforePort) {
    LogServiceEvent(sim.platform.eventLog, kEventlogWarningType, kEventListenError, "5100", "10048");
    // The port is passed first and the error second, yet the message text names the error first.
    // Swapping the arguments to match the sentence would give "error 5100 listening to port
    // 10048".
    EXPECT_EQ(sim.eventLog.Texts(), (std::vector<std::string>{"ZelService: error 10048 listening to port 5100"}));
}

TEST_F(ServiceLogTest, SourceIsOpenedAndClosedAroundEachEntry) {
    LogServiceEvent(sim.platform.eventLog, kEventlogSuccess, kEventTerminated);
    LogServiceEvent(sim.platform.eventLog, kEventlogInformationType, kEventDriverClosed);
    // ReportEvent is logged with the event id, the type (0 success, 4 information) and the number
    // of strings, here 1 for the service name alone.
    EXPECT_EQ(sim.kernel.Calls(), (std::vector<std::string>{
                                      "EventLog.RegisterEventSource ZelService",
                                      "EventLog.ReportEvent 0x00000002 0 1",
                                      "EventLog.DeregisterEventSource",
                                      "EventLog.RegisterEventSource ZelService",
                                      "EventLog.ReportEvent 0x00000008 4 1",
                                      "EventLog.DeregisterEventSource",
                                  }));
    EXPECT_EQ(sim.eventLog.OpenSources(), 0u);
}

TEST_F(ServiceLogTest, WhenTheSourceCannotBeOpenedNothingIsReported) {
    sim.eventLog.FailRegister(true);
    EXPECT_FALSE(LogServiceEvent(sim.platform.eventLog, kEventlogSuccess, kEventTerminated));
    EXPECT_EQ(sim.kernel.CountCalls("EventLog.ReportEvent"), 0u);
    // Without an opened source there is no handle, so there must be no closing call either.
    EXPECT_EQ(sim.kernel.CountCalls("EventLog.DeregisterEventSource"), 0u);
    EXPECT_TRUE(sim.eventLog.Entries().empty());
}

TEST_F(ServiceLogTest, AFailedReportIsFalseAndTheSourceIsStillClosed) {
    sim.eventLog.FailReport(true);
    EXPECT_FALSE(LogServiceEvent(sim.platform.eventLog, kEventlogSuccess, kEventTerminated));
    // The source was opened before the report failed, so the failure path has to close it as well,
    // or each failed report would leave one open.
    EXPECT_EQ(sim.kernel.CountCalls("EventLog.DeregisterEventSource"), 1u);
    EXPECT_EQ(sim.eventLog.OpenSources(), 0u);
}

}  // namespace
}  // namespace zel
