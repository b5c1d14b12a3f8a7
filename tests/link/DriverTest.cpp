// CDriver: open, close and their events; closed objects make no system call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/ServiceLog.h"
#include "link/Driver.h"
#include "platform/sim/SimPlatform.h"

namespace zel {
namespace {

// Exercises CDriver directly against the simulated platform, without the message loop. The tests
// compare what a call returns with two records kept by the simulator: the event log and the device
// calls that really reached it. The later fixtures build on DriverTest to cover the length check
// on four-byte answers and the holding back of controls after a time-out, and the last test closes
// a device while another thread is inside a control.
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
    // The second Open closes the first handle before it opens a new one, so the closed event
    // stands between the two opened ones.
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
    // The object still holds its handle here. The next Open gives that up before it tries the
    // path, so a failure leaves nothing to fall back on.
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
    // Exactly one closed event: the destructor does the closing, as no Close was called.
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
    // Each of the five calls has to fail on the object's own state, before the platform is asked.
    // A failed call also writes no event.
    EXPECT_EQ(sim.kernel.CountCalls("Devices."), 0u);
    EXPECT_TRUE(sim.eventLog.Ids().empty());
}

struct DwordCase {
    const char* name;
    bool succeed;
    // The byte count the device reports. The output itself is four bytes long in every case, so
    // only this count and succeed vary.
    std::uint32_t returned;
    bool expected;
};

class ControlDwordTest : public DriverTest, public ::testing::WithParamInterface<DwordCase> {};

// A count of 5 is refused here just like a count of 2, although the control itself succeeded. The
// Nuv probe in the connect tests is more lenient and accepts a five-byte answer.
TEST_P(ControlDwordTest, SucceedsOnlyWithExactlyFourBytes) {
    const DwordCase& c = GetParam();
    sim.devices.AddDevice(kPath);
    sim::SimControlAnswer answer;
    answer.succeed = c.succeed;
    // The lowest byte comes first, so 78 56 34 12 is read as 0x12345678.
    answer.output = {0x78, 0x56, 0x34, 0x12};
    answer.bytesReturned = c.returned;
    sim.devices.SetControlAnswer(kPath, 0x80002000, answer);
    CDriver driver(sim.platform, kPath);
    driver.Open();
    std::uint32_t value = 0;
    EXPECT_EQ(driver.ControlDword(0x80002000, &value), c.expected);
    // The value is checked only on success; after a failure the tests promise nothing about its
    // content.
    if (c.expected) {
        EXPECT_EQ(value, 0x12345678u);
    }
    const auto calls = sim.devices.Controls(kPath);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].outSize, 4u);
    EXPECT_TRUE(calls[0].input.empty());
}

// ControlFails reports four bytes all the same, so that only the failed control can make the
// result false.
INSTANTIATE_TEST_SUITE_P(Answers, ControlDwordTest,
                         ::testing::Values(DwordCase{"FourBytes", true, 4, true}, DwordCase{"TwoBytes", true, 2, false},
                                           DwordCase{"FiveBytes", true, 5, false},
                                           DwordCase{"ControlFails", false, 4, false}),
                         [](const auto& info) { return info.param.name; });

// A driver that let a control time out gets none until it answered that one
// late, or until the device is opened again: each would only wait for the
// time-out once more.
class StalledControlTest : public DriverTest {
protected:
    void SetUp() override {
        sim.devices.AddDevice(kPath);
        // The time-out is in place before the open, so the first Ask already runs into it.
        sim.devices.SetControlAnswer(kPath, kCode, Timeout());
        driver.Open();
    }
    static sim::SimControlAnswer Timeout() {
        sim::SimControlAnswer answer;
        answer.error = kErrorSemTimeout;
        return answer;
    }
    // False both for a control that failed and for one held back; only Sent tells the two apart.
    bool Ask() {
        std::uint32_t value = 0;
        return driver.ControlDword(kCode, &value);
    }
    // Counts the controls that reached the device. One that CDriver holds back does not appear
    // here.
    std::size_t Sent() { return sim.devices.Controls(kPath).size(); }

    static constexpr std::uint32_t kCode = 0x80002000;
    // The simulator is a member of the base class, so it is built before this driver and destroyed
    // after it, when the driver still has a handle to close.
    CDriver driver{sim.platform, kPath};
};

TEST_F(StalledControlTest, NoControlAfterATimeOutUntilTheDriverAnswers) {
    EXPECT_FALSE(Ask());
    EXPECT_FALSE(Ask());
    EXPECT_FALSE(Ask());
    // Three requests but one control: the second and third failed without reaching the device.
    EXPECT_EQ(Sent(), 1u);
    sim::SimControlAnswer four;
    four.succeed = true;
    four.output = {1, 0, 0, 0};
    four.bytesReturned = 4;
    sim.devices.SetControlAnswer(kPath, kCode, four);
    // This late answer to the first control ends the stall. The new answer is set beforehand, so
    // that the next control succeeds instead of timing out again.
    sim.devices.AnswerTimedOutControl(kPath);
    EXPECT_TRUE(Ask());
    EXPECT_TRUE(Ask());
    // The one that timed out plus the two that succeeded.
    EXPECT_EQ(Sent(), 3u);
}

TEST_F(StalledControlTest, ReopeningTheDeviceEndsTheStall) {
    EXPECT_FALSE(Ask());
    EXPECT_FALSE(Ask());
    // The stall belongs to the opening of the device: the request before this line is held back,
    // the one after it is sent and times out afresh, which makes two in all.
    driver.Open();
    EXPECT_FALSE(Ask());
    EXPECT_EQ(Sent(), 2u);
}

TEST_F(StalledControlTest, OtherFailuresHoldNothingBack) {
    sim::SimControlAnswer failure;
    failure.error = kErrorGenFailure;
    sim.devices.SetControlAnswer(kPath, kCode, failure);
    EXPECT_FALSE(Ask());
    EXPECT_FALSE(Ask());
    // An ordinary failure comes back without a wait, so both requests go through to the device.
    EXPECT_EQ(Sent(), 2u);
}

// A control in another thread that the driver does not answer: Close and
// Open go on at once instead of waiting for it, and the control ends failed.
TEST_F(DriverTest, CloseDoesNotWaitForARunningControl) {
    sim.devices.AddDevice(kPath);
    // Shared ownership, because the handler is stored in the simulator and keeps its own copies of
    // both flags.
    auto inControl = std::make_shared<std::atomic<bool>>(false);
    auto letGo = std::make_shared<std::atomic<bool>>(false);
    sim.devices.SetControlHandler(kPath, [inControl, letGo](const sim::SimControlCall&) {
        inControl->store(true);
        // A limit for the handler, so that an Open that did wait for the control could not hang
        // the test for good.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!letGo->load() && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sim::SimControlAnswer answer;
        answer.succeed = true;
        answer.output = {1, 0, 0, 0};
        answer.bytesReturned = 4;
        return answer;
    });
    CDriver driver(sim.platform, kPath);
    ASSERT_TRUE(driver.Open());
    // Starts as true, so the false expected at the end can only come from ControlDword.
    std::atomic<bool> result{true};
    std::thread control([&] {
        std::uint32_t value = 0;
        result.store(driver.ControlDword(0x80002000, &value));
    });
    // Open must meet a control that is already running, so the test waits until the handler has
    // been entered.
    while (!inControl->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool reopened = driver.Open();
    const bool doneBeforeTheAnswer = !letGo->load();
    // Lets the handler return; without it the join would last until the handler's time limit.
    letGo->store(true);
    control.join();
    EXPECT_TRUE(reopened);
    EXPECT_TRUE(doneBeforeTheAnswer);
    EXPECT_EQ(sim.devices.CloseDuringControl(), 1u);
    // The handler reports success with four good bytes, but the handle the control was sent on has
    // been closed meanwhile, so the result must still be false.
    EXPECT_FALSE(result.load()) << "a control on a closed handle succeeded";
    // The first open and the reopen; the control that failed causes no further one.
    EXPECT_EQ(sim.devices.OpenCount(kPath), 2);
}

}  // namespace
}  // namespace zel
