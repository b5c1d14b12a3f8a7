/*
 * Tests a simulated event log that hands out source handles, keeps each accepted report with its
 * strings and rendered text, and can be switched to fail. The log is built on a SimKernel, whose
 * call record shows attempts that leave no entry behind. GoogleTest makes a new fixture for each
 * test, so a failure switch set in one doesn't reach the next.
 */
#include "platform/sim/SimEventLog.h"

#include <gtest/gtest.h>

#include "platform/sim/SimKernel.h"
#include "resources/EventCatalogue.h"

namespace zel::sim {
namespace {

class SimEventLogTest : public ::testing::Test {
protected:
    SimKernel kernel;
    // Must stay below kernel: members are built in declaration order, and this one takes a
    // reference to it.
    SimEventLog log{kernel};
};

TEST_F(SimEventLogTest, KeepsTypeIdStringsAndTheRenderedText) {
    const EventSource source = log.RegisterEventSource("ZelService");
    ASSERT_FALSE(source == EventSource::Null());
    const char* strings[] = {"ZelService", "5100", "10048"};
    EXPECT_TRUE(log.ReportEvent(source, kEventlogWarningType, 0, kEventListenError, 3, strings));
    EXPECT_TRUE(log.DeregisterEventSource(source));
    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "ZelService");
    EXPECT_EQ(entries[0].type, kEventlogWarningType);
    EXPECT_EQ(entries[0].id, kEventListenError);
    EXPECT_EQ(entries[0].strings, (std::vector<std::string>{"ZelService", "5100", "10048"}));
    // Strings are placed by position, not in order: 10048 is the third string but comes before
    // 5100, the second.
    EXPECT_EQ(entries[0].text, "ZelService: error 10048 listening to port 5100");
    EXPECT_EQ(log.OpenSources(), 0u);
}

TEST_F(SimEventLogTest, FailingRegistrationGivesNullAndReportsOnAnUnknownSourceFail) {
    log.FailRegister(true);
    EXPECT_EQ(log.RegisterEventSource("ZelService"), EventSource::Null());
    const char* strings[] = {"ZelService"};
    EXPECT_FALSE(log.ReportEvent(EventSource::Null(), kEventlogSuccess, 0, kEventTerminated, 1, strings));
    EXPECT_FALSE(log.DeregisterEventSource(EventSource::Null()));
    EXPECT_TRUE(log.Entries().empty());
    EXPECT_EQ(kernel.CountCalls("EventLog.RegisterEventSource ZelService failed"), 1u);
}

TEST_F(SimEventLogTest, FailingReportKeepsNothing) {
    log.FailReport(true);
    const EventSource source = log.RegisterEventSource("ZelService");
    const char* strings[] = {"ZelService"};
    EXPECT_FALSE(log.ReportEvent(source, kEventlogSuccess, 0, kEventTerminated, 1, strings));
    EXPECT_TRUE(log.DeregisterEventSource(source));
    EXPECT_TRUE(log.Entries().empty());
}

}  // namespace
}  // namespace zel::sim
