/*
 * Runs a small service against the simulated service manager and checks which thread does what.
 * StartServiceCtrlDispatcher blocks its caller, runs the service body on another thread and, while
 * it is active, runs the handler on the caller's thread for each Control. Body and handler share
 * one Observed record: the handler sets stop and wakes the body, which reports kServiceStopped,
 * and the dispatcher can then return.
 */
#include "platform/sim/SimServiceManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/sim/SimPlatform.h"

namespace zel::sim {
namespace {

// What the service main function and handler below see.
struct Observed {
    SimPlatform* sim = nullptr;
    std::atomic<ThreadId> mainThread{0};
    std::atomic<ThreadId> handlerThread{0};
    std::atomic<bool> stop{false};
    // Not atomic, because the service body alone sets and uses it.
    StatusHandle handle;
};
// The service body receives just argc and argv, so it finds its record here; the handler gets the
// same record as its context.
Observed* g_observed = nullptr;

std::uint32_t Handler(std::uint32_t control, std::uint32_t, void*, void* context) {
    auto* observed = static_cast<Observed*>(context);
    observed->handlerThread.store(observed->sim->kernel.CurrentThreadId());
    if (control == kServiceControlStop) {
        observed->stop.store(true);
        // Wakes the body's infinite WaitUntil so that it looks at stop again. The flag must be set
        // first, or the body could check, find false and go back to waiting.
        observed->sim->kernel.Notify();
    }
    // This value becomes the result of Control in the test, for example kErrorCallNotImplemented
    // for 0x80.
    return control == kServiceControlStop ? 0 : kErrorCallNotImplemented;
}

void ServiceBody(std::uint32_t argc, char** argv) {
    Observed& observed = *g_observed;
    SimKernel& kernel = observed.sim->kernel;
    observed.mainThread.store(kernel.CurrentThreadId());
    EXPECT_EQ(argc, 1u);
    EXPECT_STREQ(argv[0], "ZelService");
    observed.handle = observed.sim->serviceManager.RegisterServiceCtrlHandlerEx("ZelService", &Handler, &observed);
    ServiceStatus status;
    status.dwCurrentState = kServiceRunning;
    // Comes after the handler is registered: the test takes kServiceRunning as its cue to send
    // controls, and a control without a handler gives kErrorServiceNotActive.
    observed.sim->serviceManager.SetServiceStatus(observed.handle, status);
    kernel.WaitUntil([&] { return observed.stop.load(); }, kInfinite);
    status.dwCurrentState = kServiceStopped;
    observed.sim->serviceManager.SetServiceStatus(observed.handle, status);
}

class SimServiceManagerTest : public ::testing::Test {
protected:
    SimServiceManagerTest() { g_observed = &observed; }
    ~SimServiceManagerTest() override { g_observed = nullptr; }
    SimPlatform sim;
    // Declared after sim because it keeps its address. The empty braces start the ids at 0 and
    // stop at false.
    Observed observed{&sim, {}, {}, {}, {}};
};

TEST_F(SimServiceManagerTest, DispatcherRunsServiceMainOnItsOwnThreadAndHandlerOnTheDispatchersThread) {
    std::atomic<ThreadId> dispatcher{0};
    bool started = false;
    // The dispatcher call doesn't return until the service has stopped, so it needs a thread of
    // its own while this one sends controls.
    std::thread primary([&] {
        dispatcher.store(sim.kernel.CurrentThreadId());
        started = sim.serviceManager.StartServiceCtrlDispatcher("ZelService", &ServiceBody);
    });
    ASSERT_TRUE(sim.serviceManager.WaitForState(kServiceRunning));
    EXPECT_EQ(sim.serviceManager.Control(0x80), kErrorCallNotImplemented);
    EXPECT_EQ(sim.serviceManager.Control(kServiceControlStop), 0u);
    primary.join();
    // A plain bool is enough, as it is read after the join.
    EXPECT_TRUE(started);
    EXPECT_NE(observed.mainThread.load(), dispatcher.load());
    EXPECT_EQ(observed.mainThread.load(), sim.serviceManager.ServiceMainThread());
    EXPECT_EQ(observed.handlerThread.load(), dispatcher.load());
    EXPECT_EQ(sim.serviceManager.ReportedStates(), (std::vector<std::uint32_t>{kServiceRunning, kServiceStopped}));
    const auto reports = sim.serviceManager.Reports();
    EXPECT_EQ(reports.back().thread, observed.mainThread.load());
    EXPECT_EQ(sim.serviceManager.DispatcherThread(), 0u) << "dispatcher has returned";
}

TEST_F(SimServiceManagerTest, OutsideTheServiceManagerTheDispatcherFailsAtOnce) {
    sim.serviceManager.SetNotStartedByServiceManager(true);
    EXPECT_FALSE(sim.serviceManager.StartServiceCtrlDispatcher("ZelService", &ServiceBody));
    // Still the initial 0, so the service body never ran.
    EXPECT_EQ(observed.mainThread.load(), 0u);
    EXPECT_TRUE(sim.serviceManager.Reports().empty());
}

TEST_F(SimServiceManagerTest, WithoutADispatcherControlsRunOnTheCallingThread) {
    EXPECT_EQ(sim.serviceManager.Control(kServiceControlStop), kErrorServiceNotActive) << "no handler yet";
    const StatusHandle handle = sim.serviceManager.RegisterServiceCtrlHandlerEx("ZelService", &Handler, &observed);
    ASSERT_FALSE(handle == StatusHandle::Null());
    EXPECT_EQ(sim.serviceManager.Control(kServiceControlStop), 0u);
    EXPECT_EQ(observed.handlerThread.load(), sim.kernel.CurrentThreadId());
}

TEST_F(SimServiceManagerTest, RegistrationAndChosenReportsCanFail) {
    sim.serviceManager.FailRegistration(true);
    EXPECT_EQ(sim.serviceManager.RegisterServiceCtrlHandlerEx("ZelService", &Handler, &observed), StatusHandle::Null());
    sim.serviceManager.FailRegistration(false);
    const StatusHandle handle = sim.serviceManager.RegisterServiceCtrlHandlerEx("ZelService", &Handler, &observed);
    // Picks out one state: the start-pending report fails, while the running report after it goes
    // through.
    sim.serviceManager.FailStatusReport(kServiceStartPending);
    ServiceStatus status;
    status.dwCurrentState = kServiceStartPending;
    EXPECT_FALSE(sim.serviceManager.SetServiceStatus(handle, status));
    status.dwCurrentState = kServiceRunning;
    EXPECT_TRUE(sim.serviceManager.SetServiceStatus(handle, status));
    EXPECT_FALSE(sim.serviceManager.SetServiceStatus(StatusHandle(0x9999), status)) << "unknown handle";
    const auto reports = sim.serviceManager.Reports();
    // Every attempt is kept, including the refused start-pending report and the one with the
    // unknown handle. ReportedStates leaves the failures out, so one state remains of three
    // reports.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_FALSE(reports[0].succeeded);
    EXPECT_TRUE(reports[1].succeeded);
    EXPECT_EQ(sim.serviceManager.ReportedStates(), (std::vector<std::uint32_t>{kServiceRunning}));
}

}  // namespace
}  // namespace zel::sim
