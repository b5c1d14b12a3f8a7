// CDriver: open, close and their events; closed objects make no system call.
#include <gtest/gtest.h>

#include "link/Driver.h"
#include "platform/sim/SimPlatform.h"
#include "service/ServiceLog.h"

namespace zel {
namespace {

const char* const kPath = "\\\\.\\LumCanPnP";

class DriverTest : public ::testing::Test {
protected:
    sim::SimPlatform sim;
};

TEST_F(DriverTest, OpenOfAbsentDeviceWritesOneFailureAndStaysClosed) {
    CDriver driver(sim.platform, kPath);
    EXPECT_FALSE(driver.Open());
    EXPECT_FALSE(driver.IsOpen());
    EXPECT_EQ(sim.eventLog.Ids(), (std::vector<std::uint32_t>{kEventOpenFailed}));
    EXPECT_EQ(sim.eventLog.Entries().at(0).type, kEventlogErrorType);
}

TEST_F(DriverTest, OpenTwiceClosesInBetween) {
    sim.devices.AddDevice(kPath);
    CDriver driver(sim.platform, kPath);
    EXPECT_TRUE(driver.Open());
    EXPECT_TRUE(driver.Open());
    EXPECT_TRUE(driver.IsOpen());
    EXPECT_EQ(sim.eventLog.Ids(),
              (std::vector<std::uint32_t>{kEventDriverOpened, kEventDriverClosed, kEventDriverOpened}));
    const auto entries = sim.eventLog.Entries();
    EXPECT_EQ(entries[0].type, kEventlogSuccess);
    EXPECT_EQ(entries[1].type, kEventlogInformationType);
    EXPECT_EQ(entries[0].text, "ZelService: driver opened");
}

TEST_F(DriverTest, FailedReopenLeavesTheObjectClosed) {
    sim.devices.AddDevice(kPath);
    CDriver driver(sim.platform, kPath);
    driver.Open();
    sim.devices.RemoveDevice(kPath);
    EXPECT_FALSE(driver.Open());
    EXPECT_FALSE(driver.IsOpen());
    EXPECT_EQ(sim.eventLog.Ids(),
              (std::vector<std::uint32_t>{kEventDriverOpened, kEventDriverClosed, kEventOpenFailed}));
}

TEST_F(DriverTest, CloseAndDestructionOfAClosedObjectWriteNothing) {
    {
        CDriver driver(sim.platform, kPath);
        driver.Close();
    }
    EXPECT_TRUE(sim.eventLog.Ids().empty());
    EXPECT_EQ(sim.kernel.CountCalls("Devices."), 0u);
}

TEST_F(DriverTest, DestructionOfAnOpenObjectClosesItOnce) {
    sim.devices.AddDevice(kPath);
    {
        CDriver driver(sim.platform, kPath);
        driver.Open();
    }
    EXPECT_EQ(sim.eventLog.Ids(), (std::vector<std::uint32_t>{kEventDriverOpened, kEventDriverClosed}));
    EXPECT_FALSE(sim.devices.IsOpen(kPath));
}

TEST_F(DriverTest, IoOnAClosedObjectFailsWithoutASystemCall) {
    CDriver driver(sim.platform, kPath);
    std::uint8_t buffer[14] = {};
    Overlapped overlapped;
    std::uint32_t value = 0;
    std::uint32_t returned = 0;
    auto routine = [](std::uint32_t, std::uint32_t, Overlapped*) {};
    EXPECT_FALSE(driver.Read(buffer, 14, &overlapped, routine));
    EXPECT_FALSE(driver.Write(buffer, 14, &overlapped, routine));
    EXPECT_FALSE(driver.Control(1, buffer, 14, &value, 4, &returned));
    EXPECT_FALSE(driver.ControlOut(1, &value, 4, &returned));
    EXPECT_FALSE(driver.ControlDword(1, &value));
    EXPECT_EQ(sim.kernel.CountCalls("Devices."), 0u);
    EXPECT_TRUE(sim.eventLog.Ids().empty());
}

struct DwordCase {
    const char* name;
    bool succeed;
    std::uint32_t returned;
    bool expected;
};

class ControlDwordTest : public DriverTest, public ::testing::WithParamInterface<DwordCase> {};

TEST_P(ControlDwordTest, SucceedsOnlyWithExactlyFourBytes) {
    const DwordCase& c = GetParam();
    sim.devices.AddDevice(kPath);
    sim::SimControlAnswer answer;
    answer.succeed = c.succeed;
    answer.output = {0x78, 0x56, 0x34, 0x12};
    answer.bytesReturned = c.returned;
    sim.devices.SetControlAnswer(kPath, 0x80002000, answer);
    CDriver driver(sim.platform, kPath);
    driver.Open();
    std::uint32_t value = 0;
    EXPECT_EQ(driver.ControlDword(0x80002000, &value), c.expected);
    if (c.expected) {
        EXPECT_EQ(value, 0x12345678u);
    }
    const auto calls = sim.devices.Controls(kPath);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].outSize, 4u);
    EXPECT_TRUE(calls[0].input.empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, ControlDwordTest,
                         ::testing::Values(DwordCase{"FourBytes", true, 4, true},
                                           DwordCase{"TwoBytes", true, 2, false},
                                           DwordCase{"FiveBytes", true, 5, false},
                                           DwordCase{"ControlFails", false, 4, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zel
