// Connect: which drivers open, which one carries the frames, and the events
// in their order: the devices that did not open are named in one event, last.
#include "tests/link/LinkFixture.h"

namespace zel::test {
namespace {

// Runs View::Connect and the driver's start-up against simulated devices, and checks the active
// link, the outstanding reads and the logged events together. Each ConnectCase says which devices
// exist and how the Nuv probe answers, and the parameterised test turns its Link value into the
// object it expects. The StartTest cases work through the driver's message queue instead, where a
// posted request takes effect only once Drain has handled it.
enum class Link { None, Can, Nuv };

struct ConnectCase {
    const char* name;
    bool can;
    bool nuv;
    bool filter;
    bool probeAnswers;  // otherwise the probe control fails
    std::uint32_t probeValue;
    std::uint32_t probeBytes;
    Link link;
    bool nuvStaysOpen;
    std::vector<std::uint32_t> events;
    std::string failed;  // the devices the failure event names; empty: none failed
};

class ConnectTest : public LinkFixture, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectTest, ChoosesTheLinkAndLogsInOrder) {
    const ConnectCase& c = GetParam();
    if (c.can) Present({kCan});
    if (c.nuv) Present({kNuv});
    if (c.filter) Present({kFilter});
    if (c.probeAnswers) {
        NuvProbe(c.probeValue, c.probeBytes);
    }

    View::Connect(driver());

    EXPECT_EQ(LinkEventIds(), c.events);
    std::vector<std::string> failures;
    for (const auto& entry : sim.eventLog.Entries()) {
        if (entry.id == kEventOpenFailed) failures.push_back(entry.text);
    }
    if (c.failed.empty()) {
        EXPECT_TRUE(failures.empty());
    } else {
        EXPECT_EQ(failures, (std::vector<std::string>{"ZelService: failed to open driver " + c.failed}));
    }
    const CDriver* expected = c.link == Link::Can   ? &View::Can(driver())
                              : c.link == Link::Nuv ? &View::Nuv(driver())
                                                    : nullptr;
    EXPECT_EQ(View::ActiveLink(driver()), expected);
    EXPECT_EQ(View::Nuv(driver()).IsOpen(), c.nuvStaysOpen);
    EXPECT_EQ(sim.devices.OutstandingReads(kCan), c.link == Link::Can ? 1u : 0u);
    EXPECT_EQ(sim.devices.OutstandingReads(kNuv), c.link == Link::Nuv ? 1u : 0u);
    EXPECT_EQ(View::Filter(driver()).IsOpen(), c.filter);
    if (c.nuv) {
        // The probe: 128 input bytes, a 4-byte output.
        const auto calls = sim.devices.Controls(kNuv);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].code, 0x222014u);
        EXPECT_EQ(calls[0].input.size(), 128u);
        EXPECT_EQ(calls[0].outSize, 4u);
    }
}

constexpr std::uint32_t kOpened = kEventDriverOpened;
constexpr std::uint32_t kFailed = kEventOpenFailed;
constexpr std::uint32_t kClosed = kEventDriverClosed;
constexpr std::uint32_t kInit = kEventZelInit;

INSTANTIATE_TEST_SUITE_P(
    StartUp, ConnectTest,
    ::testing::Values(
        ConnectCase{
            "CanOnly", true, false, true, false, 0, 0, Link::Can, false, {kOpened, kInit, kOpened, kFailed}, kNuv},
        ConnectCase{"NuvProbeBelowMinimum",
                    false,
                    true,
                    true,
                    true,
                    0x01FFFFFF,
                    4,
                    Link::None,
                    false,
                    {kOpened, kClosed, kOpened, kFailed},
                    kCan},
        ConnectCase{"NuvProbeAtMinimum",
                    false,
                    true,
                    true,
                    true,
                    0x02000000,
                    4,
                    Link::Nuv,
                    true,
                    {kOpened, kInit, kOpened, kFailed},
                    kCan},
        ConnectCase{"NuvProbeFiveBytes",
                    false,
                    true,
                    true,
                    true,
                    0,
                    5,
                    Link::Nuv,
                    true,
                    {kOpened, kInit, kOpened, kFailed},
                    kCan},
        ConnectCase{"NuvProbeFails",
                    false,
                    true,
                    true,
                    false,
                    0,
                    0,
                    Link::None,
                    false,
                    {kOpened, kClosed, kOpened, kFailed},
                    kCan},
        ConnectCase{"BothPresentCanWins",
                    true,
                    true,
                    true,
                    true,
                    0x02000000,
                    4,
                    Link::Can,
                    true,
                    {kOpened, kOpened, kInit, kOpened},
                    ""},
        ConnectCase{"NothingPresentIsOneEventNamingAllThree",
                    false,
                    false,
                    false,
                    false,
                    0,
                    0,
                    Link::None,
                    false,
                    {kFailed},
                    kCan + ", " + kNuv + ", " + kFilter}),
    [](const auto& info) { return info.param.name; });

class StartTest : public LinkFixture {};

TEST_F(StartTest, FirstPumpHandlesInitDelayThenListen) {
    Present({kCan, kFilter});
    driver().BeginRun();
    // Taken before Drain, which would empty the queue and hide the order of the two requests.
    const auto pending = sim.kernel.PendingMessages(self);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].message, WM_InitDelay);
    EXPECT_EQ(pending[0].wParam, 500u);
    EXPECT_EQ(pending[1].message, WM_Listen);
    EXPECT_TRUE(View::Running(driver()));
    Drain();
    EXPECT_TRUE(sim.kernel.TimerArmed(View::InitTimer(driver()).handle));
}

TEST_F(StartTest, WithoutALinkThereIsNoReadNoInitAndTheLoopStillWorks) {
    driver().BeginRun();
    Drain();
    EXPECT_EQ(View::ActiveLink(driver()), nullptr);
    EXPECT_EQ(Calls("Devices.ReadFileEx"), 0u);
    PostToDriver(WM_GetKeySwitch);
    Drain();
    // The key switch request is answered with a single message even though no device is linked.
    ASSERT_EQ(MainMessages().size(), 1u);
    EXPECT_EQ(MainMessages()[0].message, WM_ZelSafety);
}

TEST_F(StartTest, BothPresentTheNuvDeviceCarriesNoTraffic) {
    Present({kCan, kNuv});
    NuvProbe(0x02000000, 4);
    Begin();
    PostToDriver(WM_SetContrast, 3);
    Drain();
    EXPECT_EQ(sim.devices.Written(kCan).size(), 1u);
    EXPECT_TRUE(sim.devices.Written(kNuv).empty());
    EXPECT_EQ(Calls("Devices.ReadFileEx " + kNuv), 0u);
}

TEST_F(StartTest, ReconnectClosesEachOpenDeviceBeforeItsOpenEvent) {
    Present({kCan, kFilter});
    Begin();
    EXPECT_EQ(Posted(self, WM_Listen), 1u);
    sim.eventLog.Clear();
    PostToDriver(WM_Reconnect);
    Drain();
    EXPECT_EQ(LinkEventIds(), (std::vector<std::uint32_t>{kClosed, kOpened, kInit, kClosed, kOpened, kFailed}));
    // The listen request follows the reconnect.
    EXPECT_EQ(Posted(self, WM_Listen), 2u);
}

}  // namespace
}  // namespace zel::test
