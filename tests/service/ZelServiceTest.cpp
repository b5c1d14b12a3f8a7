/*
 * Runs CZelService on a simulated platform and judges it by its traces: status reports, logged
 * platform calls, event log entries and the messages a recording driver worker received.
 * ServiceHost owns the platform, the worker and the service. The control tests mostly call the
 * handler directly, while the run tests start the dispatcher on a primary thread, wait for
 * RUNNING, send a stop or a quit and join before they read the results. The last tests let the
 * test's own thread play the main thread, so that its queue can be filled or inspected without a
 * race.
 */
#include "service/ZelService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/Messages.h"
#include "common/Params.h"
#include "common/ServiceLog.h"
#include "link/PendantDevices.h"
#include "platform/sim/SimPlatform.h"
#include "tests/link/TestWorkers.h"

namespace zel {
namespace {

using testing::CRecordingWorker;

// The position of the first logged call that begins with the prefix, or -1.
long IndexOf(const std::vector<std::string>& calls, const std::string& prefix) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].starts_with(prefix)) return static_cast<long>(i);
    }
    // A missing call sorts before every real position and would pass a plain "comes before" check,
    // so callers that compare positions also check for 0 or more.
    return -1;
}

// A service on the sim platform with a recording stand-in as its driver
// worker; the dispatcher runs on a primary thread of its own.
class ServiceHost {
public:
    // With false the service gets its own driver worker, and the recording one stays unused beside
    // it.
    explicit ServiceHost(bool standInDriver = true)
        : service(sim.platform, nullptr, standInDriver ? DriverWorker::StandIn(driver) : DriverWorker::Own()) {
        RegisterServiceMessages(sim.queue);
        g_service = &service;
        sim.kernel.ClearCalls();  // what construction read is not the service's run
    }
    // Destroying a std::thread that is still joinable ends the process. The join comes before
    // g_service is cleared and before the members go, because the primary thread uses the service
    // until the dispatcher returns.
    ~ServiceHost() {
        if (primary.joinable()) primary.join();
        g_service = nullptr;
    }

    // The thread id is stored before the dispatcher is entered, since that call lasts for the
    // whole run and the handler's reports are later compared with this id. Both results are atomic
    // because another thread reads them.
    void StartDispatcher() {
        primary = std::thread([this] {
            primaryId.store(sim.kernel.CurrentThreadId());
            dispatched.store(service.StartDispatcher());
        });
    }
    // Waits for the dispatcher to return; if STOPPED never comes the main
    // thread is sent a quit so the test fails instead of hanging.
    void Join() {
        if (!sim.serviceManager.WaitForState(kServiceStopped)) {
            // ADD_FAILURE records the failure without returning, so the quit is still posted and
            // the thread still joined.
            ADD_FAILURE() << "service did not stop";
            sim.queue.PostThreadMessage(service.mainThreadId.load(), kWmQuit, 0, 0);
        }
        primary.join();
    }
    // Gives the beginning of a logged status report up to the state number. The fields behind it
    // are left out, so IndexOf finds the first report of that state whatever its check point.
    std::string ReportOf(std::uint32_t state) const {
        return "ServiceManager.SetServiceStatus type=0x110 state=" + std::to_string(state);
    }

    // The order of these members matters: the driver is built from the platform, and the service
    // from both. Destruction runs the other way, so the service goes first, while what it was
    // built from still exists.
    sim::SimPlatform sim;
    CRecordingWorker driver{sim};
    CZelService service;
    std::thread primary;
    std::atomic<ThreadId> primaryId{0};
    std::atomic<bool> dispatched{false};
};

// A control code and the message it must turn into. The message is given by address, so its id is
// read when the received message is compared.
struct DriverControlCase {
    std::uint32_t control;
    const MessageId* message;
    WParam wParam;
};

// The low four bits of a contrast or brightness code are the level: 0xA7 must arrive as
// WM_SetContrast with 7, and 0xBF as WM_SetBright with 15. Both ends of each range are tried. No
// dispatcher runs here; OnControl is called on the test's thread.
TEST(ZelServiceControl, DriverBoundCodesArePostedToTheDriverThread) {
    ServiceHost host;
    ASSERT_TRUE(host.driver.Start(&host.service, 5100));
    host.driver.WaitUntilReady();
    const DriverControlCase cases[] = {
        {0xA7, &WM_SetContrast, 7}, {0xA0, &WM_SetContrast, 0}, {0xAF, &WM_SetContrast, 15},
        {0xBF, &WM_SetBright, 15},  {0xB0, &WM_SetBright, 0},   {0x90, &WM_GetKeySwitch, 0},
    };
    for (const DriverControlCase& c : cases) EXPECT_EQ(host.service.OnControl(c.control, 0, nullptr), 0u) << c.control;
    // The worker is stopped before its list is read, so the list is complete and no longer
    // changes.
    host.driver.Stop();
    const auto received = host.driver.Received();
    ASSERT_EQ(received.size(), std::size(cases));
    for (std::size_t i = 0; i < received.size(); ++i) {
        SCOPED_TRACE(cases[i].control);
        EXPECT_EQ(received[i].message, *cases[i].message);
        EXPECT_EQ(received[i].wParam, cases[i].wParam);
        EXPECT_EQ(received[i].lParam, 0);
    }
    EXPECT_TRUE(host.sim.serviceManager.Reports().empty()) << "no status report for these codes";
}

// The reload control: the mouse settings are read anew on the main thread
// (mouse mode, switched on by the user, stays on).
TEST(ZelServiceControl, ReloadReadsTheMouseSettingsAnew) {
    ServiceHost host;
    // The key exists but holds no values, so the run begins with the defaults and the mouse
    // switched off.
    host.sim.settings.CreateKey(kParameterKeyPath);
    host.StartDispatcher();
    ASSERT_TRUE(host.sim.serviceManager.WaitForState(kServiceRunning));
    EXPECT_FALSE(host.service.mouseSettings.enabled);
    host.sim.settings.SetDword(kParameterKeyPath, "ZELMouse", 1);
    host.sim.settings.SetDword(kParameterKeyPath, "MouseSpeed4", 40);
    EXPECT_EQ(host.sim.serviceManager.Control(kServiceControlParamChange), 0u);
    host.sim.serviceManager.Control(kServiceControlStop);
    host.Join();
    // Read after the join, when the main thread has ended and can no longer be writing the
    // settings.
    EXPECT_TRUE(host.service.mouseSettings.enabled);
    EXPECT_EQ(host.service.mouseSettings.speeds[4], 40);
}

TEST(ZelServiceControl, OtherCodesAreNotImplementedAndDoNothing) {
    ServiceHost host;
    ASSERT_TRUE(host.driver.Start(&host.service, 5100));
    host.driver.WaitUntilReady();
    // Starting the driver leaves calls of its own in the log; they must not count against the
    // codes tried below.
    host.sim.kernel.ClearCalls();
    // Several of these sit right beside accepted codes: 0x8F and 0x91 around 0x90, 0x9F just below
    // the contrast range and 0xC0 just above the brightness range.
    for (std::uint32_t control : {0u, 2u, 3u, 5u, 12u, 14u, 0x80u, 0x8Fu, 0x91u, 0x9Fu, 0xC0u, 0xFFu, 0xFFFFFFFFu}) {
        EXPECT_EQ(host.service.OnControl(control, 0, nullptr), kErrorCallNotImplemented) << control;
    }
    EXPECT_EQ(host.sim.kernel.CountCalls("Queue.PostThreadMessage"), 0u);
    EXPECT_EQ(host.sim.kernel.CountCalls("ServiceManager."), 0u);
    host.driver.Stop();
    EXPECT_TRUE(host.driver.Received().empty());
}

TEST(ZelServiceControl, PowerEventGoesToARunningDriverThreadOnly) {
    ServiceHost host;
    // Only the address of this variable travels, as the message's lParam. It has to live until the
    // worker has stopped.
    int data = 0;
    // The handler answers 0 even though there is no driver thread to tell; the absence of a post
    // is what shows that the event was dropped.
    EXPECT_EQ(host.service.OnControl(kServiceControlPowerEvent, kPbtApmResumeAutomatic, &data), 0u);
    EXPECT_EQ(host.sim.kernel.CountCalls("Queue.PostThreadMessage"), 0u) << "driver thread not running";
    ASSERT_TRUE(host.driver.Start(&host.service, 5100));
    host.driver.WaitUntilReady();
    EXPECT_EQ(host.service.OnControl(kServiceControlPowerEvent, kPbtApmResumeAutomatic, &data), 0u);
    host.driver.Stop();
    const auto received = host.driver.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].message, kWmPowerBroadcast);
    EXPECT_EQ(received[0].wParam, kPbtApmResumeAutomatic);
    EXPECT_EQ(received[0].lParam, reinterpret_cast<LParam>(&data));
}

TEST(ZelServiceControl, WithTheServicesOwnDriverThreadNotRunningRequestsAreDropped) {
    ServiceHost host(false);
    host.sim.kernel.ClearCalls();
    EXPECT_EQ(host.service.OnControl(0xA7, 0, nullptr), 0u);
    EXPECT_EQ(host.service.OnControl(0x90, 0, nullptr), 0u);
    EXPECT_EQ(host.service.OnControl(kServiceControlPowerEvent, kPbtApmSuspend, nullptr), 0u);
    const auto calls = host.sim.kernel.Calls();
    // The log was cleared first, so this counts calls of every kind and also rules out a status
    // report. The two display and key switch codes are posted without asking whether the thread
    // runs, while the power event is checked beforehand.
    ASSERT_EQ(calls.size(), 2u) << "two posts to thread 0, none for the power event";
    for (const std::string& call : calls) {
        EXPECT_TRUE(call.starts_with("Queue.PostThreadMessage 0 ") && call.ends_with(" failed")) << call;
    }
}

TEST(ZelServiceControl, HandlerTakesTheServiceFromItsContextOrElseTheGlobal) {
    ServiceHost host;
    EXPECT_EQ(HandlerEx(0x80, 0, nullptr, &host.service), kErrorCallNotImplemented);
    // Leaves one possible source for the report counted below: the call with a null context.
    host.sim.kernel.ClearCalls();
    EXPECT_EQ(HandlerEx(kServiceControlInterrogate, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(host.sim.kernel.CountCalls("ServiceManager.SetServiceStatus"), 1u) << "through g_service";
    // With neither a context nor the global there is no service to ask, and even an interrogate is
    // answered as not implemented.
    g_service = nullptr;
    EXPECT_EQ(HandlerEx(kServiceControlInterrogate, 0, nullptr, nullptr), kErrorCallNotImplemented);
}

TEST(ZelServiceRun, StartInterrogateAndStop) {
    ServiceHost host;
    // Stored before the dispatcher starts, because the port is read once on the way to RUNNING and
    // handed to the driver.
    host.sim.settings.SetDword(kParameterKeyPath, "Port", 6000);
    host.StartDispatcher();
    ASSERT_TRUE(host.sim.serviceManager.WaitForState(kServiceRunning));
    EXPECT_EQ(host.sim.serviceManager.Control(kServiceControlInterrogate), 0u);
    EXPECT_EQ(host.sim.serviceManager.Control(kServiceControlStop), 0u);
    host.Join();
    EXPECT_TRUE(host.dispatched.load());

    const ThreadId mainThread = host.sim.serviceManager.ServiceMainThread();
    EXPECT_EQ(host.service.mainThreadId.load(), mainThread);
    const auto reports = host.sim.serviceManager.Reports();
    // The handler's STOP_PENDING, then one from the main thread per step of
    // the stop with a rising check point.
    const std::vector<std::uint32_t> states = {kServiceStartPending, kServiceRunning,     kServiceRunning,
                                               kServiceStopPending,  kServiceStopPending, kServiceStopPending,
                                               kServiceStopPending,  kServiceStopped};
    // Entry i belongs to report i, as in the tables around it. The third report is the answer to
    // the interrogate, the fourth the handler's STOP_PENDING with check point 0; the main thread
    // then counts 1, 2, 3, and STOPPED goes back to 0.
    const std::uint32_t checkPoints[] = {0, 0, 0, 0, 1, 2, 3, 0};
    ASSERT_EQ(reports.size(), states.size());
    // Controls are delivered on the primary thread, so the interrogate's report and the first
    // STOP_PENDING carry its id.
    const ThreadId reporters[] = {
        mainThread, mainThread, host.primaryId.load(), host.primaryId.load(), mainThread, mainThread,
        mainThread, mainThread};
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        const ServiceStatus& s = reports[i].status;
        EXPECT_TRUE(reports[i].succeeded);
        EXPECT_EQ(s.dwCurrentState, states[i]);
        EXPECT_EQ(s.dwServiceType, 0x110u);
        // 0x41 is the bit for stop (0x01) together with the bit for power events (0x40). Nothing
        // is accepted while the start is pending.
        EXPECT_EQ(s.dwControlsAccepted, states[i] == kServiceStartPending ? 0u : 0x41u);
        EXPECT_EQ(s.dwWin32ExitCode, 0u);
        EXPECT_EQ(s.dwServiceSpecificExitCode, 0u);
        EXPECT_EQ(s.dwCheckPoint, checkPoints[i]);
        EXPECT_EQ(s.dwWaitHint, 3000u);
        EXPECT_EQ(reports[i].thread, reporters[i]) << "handler reports come from the primary thread";
    }

    EXPECT_EQ(host.driver.seenPort.load(), 6000);
    EXPECT_EQ(host.driver.seenOwner.load(), &host.service);
    EXPECT_EQ(host.driver.GetThreadId(), 0u) << "driver thread stopped";
    const auto entries = host.sim.eventLog.Entries();
    // Just the one entry, since the recording worker stands in for the driver thread that would
    // log its own closing.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, kEventTerminated);
    EXPECT_EQ(entries[0].type, kEventlogSuccess);
    EXPECT_EQ(entries[0].strings, (std::vector<std::string>{"ZelService"}));
}

TEST(ZelServiceRun, StepsHappenInOrder) {
    ServiceHost host;
    host.StartDispatcher();
    ASSERT_TRUE(host.sim.serviceManager.WaitForState(kServiceRunning));
    host.sim.serviceManager.Control(kServiceControlStop);
    host.Join();
    // The log holds the calls of all threads in one sequence, which is what makes positions from
    // different threads comparable.
    const auto calls = host.sim.kernel.Calls();
    // Peeks and gets are looked up with the main thread's id, so that a driver thread using its
    // own queue is not mistaken for it.
    const std::string mainId = std::to_string(host.sim.serviceManager.ServiceMainThread());
    const long registered = IndexOf(calls, "ServiceManager.RegisterServiceCtrlHandlerEx ZelService");
    const long priority = IndexOf(calls, "Threads.SetPriorityClass 0x100");
    const long startPending = IndexOf(calls, host.ReportOf(kServiceStartPending));
    const long queueMade = IndexOf(calls, "Queue.PeekMessage " + mainId);
    const long portRead = IndexOf(calls, "Settings.RegOpenKeyEx");
    const long driverStarted = IndexOf(calls, "Threads.CreateThread");
    const long running = IndexOf(calls, host.ReportOf(kServiceRunning));
    const long firstGet = IndexOf(calls, "Queue.GetMessage " + mainId);
    const long driverWaited = IndexOf(calls, "Threads.WaitForThread");
    const long terminated = IndexOf(calls, "EventLog.ReportEvent 0x00000002 0 1");
    const long stopped = IndexOf(calls, host.ReportOf(kServiceStopped));
    const long order[] = {registered, priority, startPending, queueMade,  portRead, driverStarted,
                          running,    firstGet, driverWaited, terminated, stopped};
    // Presence is checked apart from the order: if the first step were missing, its -1 would still
    // sort correctly.
    for (long index : order) EXPECT_GE(index, 0);
    EXPECT_TRUE(std::is_sorted(std::begin(order), std::end(order)))
        << "the main thread's queue exists before the driver starts and RUNNING is reported";
}

// With the service's own driver thread: the devices, the socket and Windows
// Sockets are given back, and "driver closed" is logged, before STOPPED; the
// process may end at any moment after STOPPED, so nothing may be left for
// its exit.
TEST(ZelServiceRun, StoppedIsReportedAfterEveryDeviceAndSocketIsClosed) {
    ServiceHost host(false);
    // Both devices must exist on the platform, or there would be no open handles whose closing
    // could be checked.
    host.sim.devices.AddDevice(kCanDevicePath);
    host.sim.devices.AddDevice(kFilterDevicePath);
    host.StartDispatcher();
    ASSERT_TRUE(host.sim.serviceManager.WaitForState(kServiceRunning));
    // RUNNING comes from the main thread and says nothing about how far the driver thread has got.
    // The listen call shows that its socket is open and that the stop will have something to
    // close.
    auto listening = [&] {
        for (const std::string& call : host.sim.kernel.Calls()) {
            if (call.starts_with("Sockets.listen")) return true;
        }
        return false;
    };
    // Polls for at most 500 times 10 ms, about 5 seconds, and then lets the assertion below fail.
    for (int i = 0; i < 500 && !listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(listening());
    host.sim.serviceManager.Control(kServiceControlStop);
    host.Join();

    const auto calls = host.sim.kernel.Calls();
    const long stopped = IndexOf(calls, host.ReportOf(kServiceStopped));
    const long terminated = IndexOf(calls, "EventLog.ReportEvent 0x00000002 0 1");
    // An ASSERT, because this position becomes an unsigned loop start further down.
    ASSERT_GE(stopped, 0);
    ASSERT_GE(terminated, 0);
    EXPECT_LT(terminated, stopped);
    const std::string giveBacks[] = {"Devices.CloseDevice " + std::string(kCanDevicePath),
                                     "Devices.CloseDevice " + std::string(kFilterDevicePath), "Sockets.closesocket",
                                     "Sockets.WSACleanup", "EventLog.ReportEvent 0x00000008"};
    for (const std::string& call : giveBacks) {
        const long at = IndexOf(calls, call);
        // Needed beside the comparison below, which a call that was never made would pass with its
        // -1.
        EXPECT_GE(at, 0) << call;
        EXPECT_LT(at, terminated) << call << " comes after \"terminated\"";
    }
    // The search above finds just the first call of each kind. This walk over the rest of the log
    // catches a second close or a late event entry after STOPPED.
    for (std::size_t i = static_cast<std::size_t>(stopped) + 1; i < calls.size(); ++i) {
        EXPECT_FALSE(calls[i].starts_with("Devices.") || calls[i].starts_with("Sockets.") ||
                     calls[i].starts_with("EventLog.ReportEvent") || calls[i].starts_with("Processes."))
            << "after STOPPED: " << calls[i];
    }
    EXPECT_FALSE(host.sim.devices.IsOpen(kCanDevicePath));
    // STOP_PENDING's check point rises while the stop's work goes on.
    std::uint32_t last = 0;
    for (const auto& report : host.sim.serviceManager.Reports()) {
        // Other states are skipped because their check point is 0, which would look like a step
        // backwards after the pending reports.
        if (report.status.dwCurrentState != kServiceStopPending) continue;
        EXPECT_GE(report.status.dwCheckPoint, last);
        last = report.status.dwCheckPoint;
    }
    // The handler's own report has check point 0, so a last value of 2 or more proves that the
    // main thread reported progress during the stop.
    EXPECT_GE(last, 2u);
}

// A way to fill the settings before the start, and the port the driver must then be given.
struct PortCase {
    const char* what;
    std::function<void(sim::SimSettings&)> store;
    std::int32_t port;
};

// The default 5100 replaces a value that is absent or of the wrong type, even where its text reads
// as a number. A stored DWORD 0 is a value like any other here and reaches the driver unchanged.
TEST(ZelServiceRun, PortHandedToTheDriverThread) {
    const PortCase cases[] = {
        {"absent", [](sim::SimSettings&) {}, 5100},
        {"REG_SZ", [](sim::SimSettings& s) { s.SetString(kParameterKeyPath, "Port", "6000"); }, 5100},
        {"REG_DWORD 0", [](sim::SimSettings& s) { s.SetDword(kParameterKeyPath, "Port", 0); }, 0},
    };
    for (const PortCase& c : cases) {
        // A fresh host for each case, so that no stored value or seen port carries over from the
        // one before.
        ServiceHost host;
        c.store(host.sim.settings);
        host.StartDispatcher();
        ASSERT_TRUE(host.sim.serviceManager.WaitForState(kServiceRunning)) << c.what;
        host.sim.serviceManager.Control(kServiceControlStop);
        host.Join();
        EXPECT_EQ(host.driver.seenPort.load(), c.port) << c.what;
    }
}

TEST(ZelServiceRun, ExitCodeIsTheQuitsWParam) {
    ServiceHost host;
    host.StartDispatcher();
    ASSERT_TRUE(host.sim.serviceManager.WaitForState(kServiceRunning));
    // Bypasses the stop control and ends the message loop directly; its wParam of 7 must come out
    // in both the last report and the kept status.
    host.sim.queue.PostThreadMessage(host.service.mainThreadId.load(), kWmQuit, 7, 0);
    host.Join();
    EXPECT_EQ(host.sim.serviceManager.Reports().back().status.dwWin32ExitCode, 7u);
    EXPECT_EQ(host.service.Status().dwWin32ExitCode, 7u);
}

TEST(ZelServiceRun, StopRightAfterRunningIsNeverLost) {
    // The stop races with the main thread on its way from the RUNNING report into its first
    // GetMessage. One round might miss the narrow moment, so it is tried twenty times.
    for (int round = 0; round < 20; ++round) {
        ServiceHost host;
        host.StartDispatcher();
        ASSERT_TRUE(host.sim.serviceManager.WaitForState(kServiceRunning));
        EXPECT_EQ(host.sim.serviceManager.Control(kServiceControlStop), 0u);
        host.Join();
        ASSERT_EQ(host.sim.serviceManager.ReportedStates().back(), kServiceStopped) << round;
    }
}

TEST(ZelServiceRun, InterrogateNeverReportsAStateOlderThanTheLastReport) {
    ServiceHost host;
    host.StartDispatcher();
    ASSERT_TRUE(host.sim.serviceManager.WaitForState(kServiceRunning));
    // Tells the second thread when to cease asking. It keeps going until STOPPED has been seen, so
    // interrogates fall before, during and after the stop.
    std::atomic<bool> done{false};
    std::thread interrogator([&] {
        while (!done.load()) host.sim.serviceManager.Control(kServiceControlInterrogate);
    });
    host.sim.serviceManager.Control(kServiceControlStop);
    ASSERT_TRUE(host.sim.serviceManager.WaitForState(kServiceStopped));
    done.store(true);
    // Joined before the reports are read, so that no further answer can be added to them.
    interrogator.join();
    host.Join();
    const auto states = host.sim.serviceManager.ReportedStates();
    const auto stopPending = std::find(states.begin(), states.end(), kServiceStopPending);
    ASSERT_NE(stopPending, states.end());
    // Checks from the first STOP_PENDING to the end: an interrogate that copied the old state and
    // reported it late would show up as RUNNING here.
    for (auto it = stopPending; it != states.end(); ++it) EXPECT_NE(*it, kServiceRunning);
    const auto stopped = std::find(states.begin(), states.end(), kServiceStopped);
    ASSERT_NE(stopped, states.end());
    for (auto it = stopped; it != states.end(); ++it) EXPECT_EQ(*it, kServiceStopped);
}

TEST(ZelServiceRun, FailedHandlerRegistrationEndsMainSilently) {
    ServiceHost host;
    host.sim.serviceManager.FailRegistration(true);
    host.StartDispatcher();
    // Joined directly, because no STOPPED will ever be reported and the host's Join would wait for
    // it and count that as a failure.
    host.primary.join();
    // The dispatcher itself succeeded; it was the service's main function that gave up.
    EXPECT_TRUE(host.dispatched.load());
    EXPECT_TRUE(host.sim.serviceManager.Reports().empty());
    EXPECT_TRUE(host.sim.eventLog.Entries().empty());
    EXPECT_EQ(host.sim.kernel.CountCalls("Threads."), 0u) << "no priority class, no thread";
    EXPECT_EQ(host.service.mainThreadId.load(), 0u);
}

TEST(ZelServiceRun, FailedStartPendingReportEndsMainBeforeAnyThread) {
    ServiceHost host;
    host.sim.serviceManager.FailStatusReport(kServiceStartPending);
    host.StartDispatcher();
    host.primary.join();
    const auto reports = host.sim.serviceManager.Reports();
    // The refused report is still recorded, marked as failed, and nothing may follow it, not even
    // STOPPED.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].succeeded);
    EXPECT_EQ(host.sim.kernel.CountCalls("Threads.CreateThread"), 0u);
    EXPECT_EQ(host.sim.kernel.CountCalls("Settings."), 0u);
    EXPECT_TRUE(host.sim.eventLog.Entries().empty());
    EXPECT_EQ(host.service.mainThreadId.load(), 0u);
}

TEST(ZelServiceRun, OutsideTheServiceManagerNothingHappens) {
    ServiceHost host;
    host.sim.serviceManager.SetNotStartedByServiceManager(true);
    // Called on the test's own thread, since the dispatcher must return at once here instead of
    // running the service.
    EXPECT_FALSE(host.service.StartDispatcher());
    EXPECT_EQ(host.sim.serviceManager.ServiceMainThread(), 0u);
    EXPECT_TRUE(host.sim.serviceManager.Reports().empty());
    EXPECT_TRUE(host.sim.eventLog.Entries().empty());
    EXPECT_EQ(host.sim.kernel.CountCalls("Threads.CreateThread"), 0u);
}

TEST(ZelServiceLoop, MouseMessagesAreConsumedAndOthersDispatched) {
    ServiceHost host;
    Message msg;
    // On Windows a thread has no message queue until it first asks for messages, and posts to it
    // fail before that. The peek comes first for this reason and takes nothing out.
    host.sim.queue.PeekMessage(msg, kPmNoRemove);
    const ThreadId self = host.sim.kernel.CurrentThreadId();
    host.sim.queue.PostThreadMessage(self, WM_ZelMouse, 5, 6);
    host.sim.queue.PostThreadMessage(self, WM_NextRead, 1, 2);
    // Queued last, so the loop handles the two messages before it, then ends and returns the 9 as
    // its exit code.
    host.sim.queue.PostThreadMessage(self, kWmQuit, 9, 0);
    // Removes the peek and the posts from the log, so that the RUNNING report can be expected at
    // position 0.
    host.sim.kernel.ClearCalls();
    EXPECT_EQ(host.service.MessageLoop(), 9u);
    const auto calls = host.sim.kernel.Calls();
    std::vector<std::string> handedOn;
    for (const std::string& call : calls) {
        if (call.starts_with("Queue.TranslateMessage") || call.starts_with("Queue.DispatchMessage")) {
            handedOn.push_back(call);
        }
    }
    // The id is formatted at run time, in the same hexadecimal form as the log, instead of being
    // written out as a fixed text.
    char nextRead[16];
    std::snprintf(nextRead, sizeof nextRead, "0x%x", WM_NextRead);
    EXPECT_EQ(handedOn, (std::vector<std::string>{"Queue.TranslateMessage 0x0 " + std::string(nextRead) + " 1 2",
                                                  "Queue.DispatchMessage 0x0 " + std::string(nextRead) + " 1 2"}));
    EXPECT_EQ(IndexOf(calls, host.ReportOf(kServiceRunning)), 0) << "RUNNING before the first GetMessage";
}

TEST(ZelServicePosts, KeyAndSafetyGoToTheMainThread) {
    ServiceHost host;
    Message msg;
    host.sim.queue.PeekMessage(msg, kPmNoRemove);
    const ThreadId self = host.sim.kernel.CurrentThreadId();
    host.service.PostKey(0x85);  // no main thread yet: dropped
    // From here on the test's thread counts as the main thread. No loop runs on it, so the posted
    // messages stay in the queue and can be inspected.
    host.service.mainThreadId.store(self);
    host.service.PostKey(0x85);
    host.service.PostSafety(true);
    host.service.PostSafety(false);
    const auto pending = host.sim.kernel.PendingMessages(self);
    // Three of the four posts: the key sent while the id was still 0 must not turn up later.
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].message, WM_ZelKey);
    EXPECT_EQ(pending[0].wParam, 0x85u);
    EXPECT_EQ(pending[1].message, WM_ZelSafety);
    EXPECT_EQ(pending[1].wParam, 1u);
    EXPECT_EQ(pending[2].message, WM_ZelSafety);
    EXPECT_EQ(pending[2].wParam, 0u);
    for (const Message& m : pending) EXPECT_EQ(m.lParam, 0);
}

}  // namespace
}  // namespace zel
