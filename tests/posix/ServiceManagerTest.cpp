// The service manager of the daemon: dispatcher, control socket, signals and
// systemd notification, with a small service of the tests' own.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Threads.h"
#include "platform/posix/PosixLoop.h"
#include "platform/posix/PosixMessageQueue.h"
#include "platform/posix/service/ControlProtocol.h"
#include "platform/posix/service/PosixServiceManager.h"
#include "tests/posix/TestSupport.h"
#include "tests/support/ControlClient.h"
#include "tests/support/NotifySink.h"

namespace zel::posix {
namespace {

// Runs a PosixServiceManager with a small service and provokes it through the control socket or
// through signals. Dispatch blocks the test's own thread in the dispatcher, while TestServiceMain
// and the optional client run on other threads. A stop reaches TestHandler, which posts WM_QUIT to
// the service's thread; that loop ends, reports STOPPED, and the dispatcher returns. The tests
// then compare the controls the handler recorded, the replies and the reports. Each test has to
// cause a stop if its service starts, or the service's wait runs out and fails the test.
constexpr const char* kName = "ZelTest";
// The status reply shows this as accepted=0x00000041. A control outside it, such as 2, is refused
// with 1052 and does not reach the handler.
constexpr std::uint32_t kAccepted = kServiceAcceptStop | kServiceAcceptPowerEvent;

// stateThen is the state the manager held when the handler was called, which shows whether a stop
// was delivered too early.
struct Delivered {
    std::uint32_t control;
    std::uint32_t eventType;
    std::uint32_t stateThen;
};

// The service: reports START_PENDING, runs the hook, reports RUNNING, waits
// for WM_QUIT (at most 20 s), reports STOPPED. The handler records every
// control; user codes from 0x80 to 0x8F are not implemented (120).
struct TestService {
    // Not owned. Dispatch sets it before the service starts, and the manager is a local of the
    // running test.
    PosixServiceManager* manager = nullptr;
    PosixTimers timers;
    // Built from timers, so it must stay declared after it.
    PosixMessageQueue queue{timers};
    std::function<void()> whileStarting;
    std::function<void()> whileRunning;
    std::atomic<ThreadId> mainThread{0};
    // Guards handle and delivered, which the handler and the service's thread both use.
    std::mutex mutex;
    StatusHandle handle;
    std::vector<Delivered> delivered;
    std::atomic<bool> quitSeen{false};

    bool Report(std::uint32_t state) {
        // While starting, the service accepts nothing, so a stop from a client gets "refused
        // 1061". The 3000 is the wait hint that appears in the status reply.
        ServiceStatus status{0x110, state, state == kServiceStartPending ? 0 : kAccepted, 0, 0, 0, 3000};
        std::lock_guard lock(mutex);
        return manager->SetServiceStatus(handle, status);
    }
};

// The service's main function receives just argc and argv, so it finds its TestService here; the
// handler gets it as its context instead. One service at a time can therefore be dispatched.
TestService* g_test = nullptr;

std::uint32_t TestHandler(std::uint32_t control, std::uint32_t eventType, void*, void* context) {
    auto* service = static_cast<TestService*>(context);
    {
        // The inner block releases the lock before Report takes the same mutex; std::mutex is not
        // recursive, so holding it would deadlock.
        std::lock_guard lock(service->mutex);
        service->delivered.push_back({control, eventType, service->manager->CurrentStatus().dwCurrentState});
    }
    if (control == kServiceControlStop) {
        // STOP_PENDING goes out before WM_QUIT is posted. The other way round, the service's
        // thread could report STOPPED first and this call would then set the state back.
        service->Report(kServiceStopPending);
        service->queue.PostThreadMessage(service->mainThread.load(), kWmQuit, 0, 0);
        return 0;
    }
    if (control == kServiceControlInterrogate || control == kServiceControlPowerEvent) return 0;
    // The codes 0x80 to 0x8F give 120, so a client sees "result 120" for 0x80 but "result 0" for
    // 0x90 and 0xA7. That proves the handler's return value travels back.
    return control >= 0x80 && control <= 0x8F ? 120 : 0;
}

void TestServiceMain(std::uint32_t argc, char** argv) {
    TestService& service = *g_test;
    EXPECT_EQ(argc, 1u);
    EXPECT_STREQ(argv[0], kName);
    StatusHandle handle = service.manager->RegisterServiceCtrlHandlerEx(kName, &TestHandler, &service);
    {
        std::lock_guard lock(service.mutex);
        service.handle = handle;
    }
    if (handle == StatusHandle::Null()) return;
    // Stored before RUNNING is reported. A stop is accepted only from then on, so the handler
    // never posts to thread 0.
    service.mainThread = CurrentThreadId();
    Message msg;
    // In Win32 a first peek gives the calling thread its message queue. Doing it before any status
    // report means the queue is there when the handler posts WM_QUIT.
    service.queue.PeekMessage(msg, kPmNoRemove);
    service.Report(kServiceStartPending);
    if (service.whileStarting) service.whileStarting();
    service.Report(kServiceRunning);
    if (service.whileRunning) service.whileRunning();
    // At most 200 waits of 100 ms. The limit keeps a test whose client gave up early from hanging
    // forever; it fails at the check below instead.
    for (int turns = 0; turns < 200 && !service.quitSeen; ++turns) {
        if (service.queue.MsgWaitForMultipleObjectsEx(0, nullptr, 100, kQsAllInput, 0) == kWaitObject0) {
            // Drains everything at each wake. The "or" keeps a WM_QUIT already seen from being
            // cleared by a later message.
            while (service.queue.PeekMessage(msg, kPmRemove))
                service.quitSeen = service.quitSeen || msg.message == kWmQuit;
        }
    }
    EXPECT_TRUE(service.quitSeen) << "no stop reached the service";
    service.Report(kServiceStopped);
}

// Asks until the service reports RUNNING; false when it never does.
bool WaitRunning(test::ControlClient& client) {
    // 2000 tries with 5 ms between them allow about 10 s. A missing reply ends the wait at once.
    for (int tries = 0; tries < 2000; ++tries) {
        auto reply = client.Ask("status");
        if (!reply) return false;
        // rfind with position 0 can match just at the start, so this is a prefix test.
        if (reply->rfind("status RUNNING", 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Each test gets a fresh directory, service and report list. The manager is created inside the
// test because its options, such as notifyPath, have to be settled first.
class PosixServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        controlPath = dir.File("control");
        // SetUp runs on the thread that later runs the dispatcher, so this is the thread the
        // signals must go to.
        primary = pthread_self();
    }
    ServiceManagerOptions Options() {
        ServiceManagerOptions options;
        options.controlPath = controlPath;
        // Read at this moment: a test that wants notifications sets notifyPath before it calls
        // Options.
        options.notifySocket = notifyPath;
        // The callback refers to the fixture, and the lock allows it to be called from any thread.
        options.report = [this](const std::string& line) {
            std::lock_guard lock(reportsMutex);
            reports.push_back(line);
        };
        return options;
    }
    // Runs the dispatcher on this thread with the client on another.
    bool Dispatch(PosixServiceManager& manager, const std::function<void()>& client = {}) {
        service.manager = &manager;
        g_test = &service;
        std::thread clientThread;
        // The client starts before the dispatcher, so its first connect may come before the socket
        // exists.
        if (client) clientThread = std::thread(client);
        const bool served = manager.StartServiceCtrlDispatcher(kName, &TestServiceMain);
        // Needed even when the dispatcher refused to start, since destroying a joinable
        // std::thread ends the program.
        if (clientThread.joinable()) clientThread.join();
        g_test = nullptr;
        return served;
    }
    // Takes no lock, so call it after Dispatch has returned and the handler can no longer run.
    std::vector<std::uint32_t> DeliveredControls() {
        std::vector<std::uint32_t> codes;
        for (const auto& d : service.delivered) codes.push_back(d.control);
        return codes;
    }
    // pthread_kill aims at one thread; a signal sent to the whole process could be taken by any
    // thread that does not block it.
    void SignalPrimary(int signal) { pthread_kill(primary, signal); }

    test::TempDir dir;
    std::string controlPath;
    std::string notifyPath;
    pthread_t primary{};
    TestService service;
    std::mutex reportsMutex;
    std::vector<std::string> reports;
};

TEST_F(PosixServiceManagerTest, TheControlSocketAnswersStatusAndHandsControlsToTheHandler) {
    PosixServiceManager manager(Options());
    std::vector<std::optional<std::string>> replies;
    mode_t mode = 0;
    // An ASSERT inside the client function leaves just that function. The stop is then never sent,
    // and the service's own time limit ends the test.
    ASSERT_TRUE(Dispatch(manager, [&] {
        test::ControlClient client;
        ASSERT_TRUE(client.Connect(controlPath));
        struct stat info {};
        if (stat(controlPath.c_str(), &info) == 0) mode = info.st_mode & 07777;
        ASSERT_TRUE(WaitRunning(client));
        for (const char* request : {"status", "control 0xA7", "control 0x80", "control 2", "control 13 0x12",
                                    "control 4", "bogus", "control 0x1000"}) {
            replies.push_back(client.Ask(request));
        }
        // Several requests in one write, answered in order.
        ASSERT_TRUE(client.Send("control 167\ncontrol 0x90\r\n"));
        replies.push_back(client.ReadLine());
        replies.push_back(client.ReadLine());
        replies.push_back(client.Ask("control 1"));
        EXPECT_TRUE(client.Closed()) << "the connection ends with the service";
    }));
    EXPECT_EQ(mode, 0600u);
    const std::vector<std::optional<std::string>> expected = {
        "status RUNNING type=0x00000110 accepted=0x00000041 exit=0 specific=0 checkpoint=0 waithint=3000",
        "result 0",
        "result 120",
        "refused 1052",
        "result 0",
        "result 0",
        "error unknown request: bogus",
        "refused 87",
        "result 0",
        "result 0",
        "result 0"};
    EXPECT_EQ(replies, expected);
    // The refused requests, 2 and 0x1000, are absent: the manager answered them without asking the
    // handler.
    EXPECT_EQ(DeliveredControls(), (std::vector<std::uint32_t>{0xA7, 0x80, 13, 4, 167, 0x90, 1}));
    // Index 2 is the request "control 13 0x12", whose second number must arrive as the event type.
    EXPECT_EQ(service.delivered[2].eventType, 0x12u);
    struct stat gone {};
    EXPECT_NE(stat(controlPath.c_str(), &gone), 0) << "the socket file is removed at the end";
}

TEST_F(PosixServiceManagerTest, BadClientsAreCutOffWithoutDisturbingTheOthers) {
    PosixServiceManager manager(Options());
    std::optional<std::string> overlong, crowded, status;
    bool overlongClosed = false;
    ASSERT_TRUE(Dispatch(manager, [&] {
        test::ControlClient silent;
        ASSERT_TRUE(silent.Connect(controlPath));
        test::ControlClient greedy;
        ASSERT_TRUE(greedy.Connect(controlPath));
        greedy.Send(std::string(kMaxRequestLine + 10, 'x'));
        overlong = greedy.ReadLine();
        overlongClosed = greedy.Closed();
        std::vector<std::unique_ptr<test::ControlClient>> crowd;
        // The tests run as the service's user: they take the kept place too.
        for (int i = 0; i < kMaxControlClients + kReservedControlClients; ++i) {
            crowd.push_back(std::make_unique<test::ControlClient>());
            ASSERT_TRUE(crowd.back()->Connect(controlPath));
        }
        crowded = crowd.back()->ReadLine(10000);  // the silent one holds a place too
        crowd.clear();
        // The crowd's places are given back as the service notices them leave.
        test::ControlClient fine;
        for (int tries = 0; tries < 1000; ++tries) {
            ASSERT_TRUE(fine.Connect(controlPath));
            status = fine.Ask("status");
            if (status && status->rfind("status RUNNING", 0) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        fine.Ask("control 1");
    }));
    EXPECT_EQ(overlong, "error request line too long");
    EXPECT_TRUE(overlongClosed);
    EXPECT_EQ(crowded, std::string("error ") + kTooManyClientsText);
    EXPECT_EQ(DeliveredControls(), (std::vector<std::uint32_t>{1}));
}

TEST_F(PosixServiceManagerTest, AStopSignalBeforeStopIsAcceptedIsHeldAndDeliveredOnce) {
    PosixServiceManager manager(Options());
    service.whileStarting = [&] {
        // Sent while the service is in START_PENDING and accepts no stop. The client's stop below
        // is refused outright in the same state, whereas the signal is remembered.
        SignalPrimary(SIGTERM);
        // Two round trips: the dispatcher has read the signal by the second.
        test::ControlClient client;
        ASSERT_TRUE(client.Connect(controlPath));
        EXPECT_EQ(client.Ask("status").value_or("").rfind("status START_PENDING", 0), 0u);
        EXPECT_EQ(client.Ask("control 1"), "refused 1061");
    };
    ASSERT_TRUE(Dispatch(manager));
    ASSERT_EQ(service.delivered.size(), 1u);
    EXPECT_EQ(service.delivered[0].control, kServiceControlStop);
    // RUNNING here proves that the stop waited until the service accepted it.
    EXPECT_EQ(service.delivered[0].stateThen, kServiceRunning);
}

TEST_F(PosixServiceManagerTest, SigintStopsAndALaterSignalIsDropped) {
    PosixServiceManager manager(Options());
    service.whileRunning = [&] {
        // Both signals ask for the same stop, so it does not matter which one is read first; the
        // other finds the service already stopping.
        SignalPrimary(SIGINT);
        SignalPrimary(SIGTERM);
    };
    ASSERT_TRUE(Dispatch(manager));
    EXPECT_EQ(DeliveredControls(), (std::vector<std::uint32_t>{kServiceControlStop}));
}

// The sink must be bound before the service starts, or the first message would have no receiver.
// The four messages match the four states the service reports, in order.
TEST_F(PosixServiceManagerTest, EveryStatusReportReachesSystemd) {
    notifyPath = dir.File("notify");
    zel::test::NotifySink sink(notifyPath);
    ASSERT_TRUE(sink.Bound());
    PosixServiceManager manager(Options());
    service.whileRunning = [&] { SignalPrimary(SIGTERM); };
    ASSERT_TRUE(Dispatch(manager));
    EXPECT_EQ(sink.Messages(), (std::vector<std::string>{"STATUS=Starting", "READY=1\nSTATUS=Running",
                                                         "STOPPING=1\nSTATUS=Stopping", "STATUS=Stopped"}));
}

TEST_F(PosixServiceManagerTest, RegistrationNeedsTheRunningDispatcherAndTheServiceName) {
    PosixServiceManager manager(Options());
    EXPECT_EQ(manager.RegisterServiceCtrlHandlerEx(kName, &TestHandler, nullptr), StatusHandle::Null());
    EXPECT_FALSE(manager.SetServiceStatus(StatusHandle(0x10), ServiceStatus{0x110, kServiceRunning}));
    // All start as true, the wrong answer, so the checks fail if the hook never ran.
    bool wrongName = true, nested = true, badState = true;
    service.whileRunning = [&] {
        wrongName = manager.RegisterServiceCtrlHandlerEx("Other", &TestHandler, nullptr) != StatusHandle::Null();
        nested = manager.StartServiceCtrlDispatcher(kName, &TestServiceMain);
        // The lock protects the handle. The manager is called directly because Report would lock
        // the same mutex again.
        std::lock_guard lock(service.mutex);
        badState = manager.SetServiceStatus(service.handle, ServiceStatus{0x110, 9});
        SignalPrimary(SIGTERM);
    };
    ASSERT_TRUE(Dispatch(manager));
    EXPECT_FALSE(wrongName);
    EXPECT_FALSE(nested);
    EXPECT_FALSE(badState);
    EXPECT_FALSE(manager.StartServiceCtrlDispatcher(nullptr, &TestServiceMain));
}

// Another user could replace the socket in a directory it may write, or
// that it owns: the dispatcher refuses to start there and says why.
TEST_F(PosixServiceManagerTest, AnUnsafeControlDirectoryIsRefused) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;  // -1: the daemon's own
        const char* why;
    };
    const Case cases[] = {
        {"group writable", 0770, static_cast<uid_t>(-1), "is writable by group or others"},
        {"world writable, sticky", 01777, static_cast<uid_t>(-1), "is writable by group or others"},
        {"another owner", 0755, 65534, "is owned by user 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Mode and owner make the name unique for each case; 0770 with the owner -1 gives
        // "d504-4294967295".
        const std::string sub = dir.File(std::string("d") + std::to_string(c.mode) + "-" + std::to_string(c.owner));
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        // mkdir's mode is reduced by the umask, so the exact bits are set afterwards with chmod.
        ASSERT_EQ(chmod(sub.c_str(), c.mode), 0);
        // Giving a directory away needs privileges. The skip ends the whole test, but this case is
        // the last, so the two before it have been checked.
        if (c.owner != static_cast<uid_t>(-1) && chown(sub.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
            GTEST_SKIP() << "cannot give a directory away (not root)";
        }
        controlPath = sub + "/control";
        {
            // Each case expects exactly one report, so those of the case before must go.
            std::lock_guard lock(reportsMutex);
            reports.clear();
        }
        PosixServiceManager manager(Options());
        EXPECT_FALSE(Dispatch(manager));
        struct stat none {};
        EXPECT_NE(lstat(controlPath.c_str(), &none), 0) << "no socket made";
        std::lock_guard lock(reportsMutex);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find(c.why), std::string::npos) << reports[0];
    }
}

// The socket has its mode from the start, whatever the umask lets through.
TEST_F(PosixServiceManagerTest, TheSocketIsMadeWithMode0600UnderAnOpenUmask) {
    PosixServiceManager manager(Options());
    // The umask belongs to the whole process. It is restored before the first ASSERT, which could
    // otherwise leave the test with the open umask still in force.
    const mode_t previous = umask(0);
    mode_t mode = 0;
    service.whileRunning = [&] {
        struct stat info {};
        if (lstat(controlPath.c_str(), &info) == 0) mode = info.st_mode;
        SignalPrimary(SIGTERM);
    };
    const bool served = Dispatch(manager);
    umask(previous);
    ASSERT_TRUE(served);
    // If lstat failed, mode is still 0 and this check fails.
    EXPECT_TRUE(S_ISSOCK(mode));
    EXPECT_EQ(mode & 07777, 0600u);
}

// Idle clients cannot lock zelctl out for good: a full house of silent
// clients is dropped after 5 s and a request is answered again.
TEST_F(PosixServiceManagerTest, IdleClientsAreDroppedAfterFiveSeconds) {
    PosixServiceManager manager(Options());
    std::optional<std::string> crowded, idleEnd, status;
    std::chrono::milliseconds dropped{0};
    ASSERT_TRUE(Dispatch(manager, [&] {
        std::vector<std::unique_ptr<test::ControlClient>> idle;
        for (int i = 0; i < kMaxControlClients + kReservedControlClients; ++i) {
            idle.push_back(std::make_unique<test::ControlClient>());
            ASSERT_TRUE(idle.back()->Connect(controlPath));
        }
        const auto start = std::chrono::steady_clock::now();
        test::ControlClient late;
        ASSERT_TRUE(late.Connect(controlPath));
        crowded = late.ReadLine(2000);
        idleEnd = idle.front()->ReadLine(10000);  // nullopt at the end of the stream
        dropped = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_TRUE(idle.front()->Closed());
        test::ControlClient fine;
        ASSERT_TRUE(fine.Connect(controlPath));
        status = fine.Ask("status");
        fine.Ask("control 1");
    }));
    EXPECT_EQ(crowded, std::string("error ") + kTooManyClientsText);
    EXPECT_FALSE(idleEnd.has_value());
    EXPECT_GE(dropped.count(), 4000);
    EXPECT_LE(dropped.count(), 9000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->rfind("status ", 0), 0u) << *status;
}

// The trickle: every place held by a client that sends one byte a second
// and never ends its line. Each is cut off 5 s after it connected however
// much trickled in, and status is answered again (before, every byte reset
// an idle timer and the places were held for good). A client that is
// answered gets a new 5 s for its next request.
TEST_F(PosixServiceManagerTest, ARequestMustBeWholeFiveSecondsAfterConnectingWhateverTrickles) {
    PosixServiceManager manager(Options());
    std::optional<std::string> crowded, status, first, second;
    std::vector<std::chrono::milliseconds> heldFor;
    ASSERT_TRUE(Dispatch(manager, [&] {
        test::ControlClient steady;  // asks at once, and again 4 s later: both answered
        ASSERT_TRUE(steady.Connect(controlPath));
        ASSERT_TRUE(WaitRunning(steady));
        first = steady.Ask("status");
        std::vector<std::unique_ptr<test::ControlClient>> tricklers;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 1; i < kMaxControlClients + kReservedControlClients; ++i) {
            tricklers.push_back(std::make_unique<test::ControlClient>());
            ASSERT_TRUE(tricklers.back()->Connect(controlPath));
        }
        test::ControlClient late;
        ASSERT_TRUE(late.Connect(controlPath));
        crowded = late.ReadLine(2000);
        std::vector<bool> closed(tricklers.size(), false);
        heldFor.assign(tricklers.size(), std::chrono::milliseconds(0));
        const std::string bytes = "statusstatusstatus";
        for (std::size_t tick = 0; tick < bytes.size(); ++tick) {
            if (tick == 4) second = steady.Ask("status");
            for (std::size_t i = 0; i < tricklers.size(); ++i) {
                if (closed[i]) continue;
                if (!tricklers[i]->Send(bytes.substr(tick, 1)) || tricklers[i]->Closed(0)) {
                    closed[i] = true;
                    heldFor[i] =
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                }
            }
            if (std::find(closed.begin(), closed.end(), false) == closed.end()) break;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        test::ControlClient fine;
        ASSERT_TRUE(fine.Connect(controlPath));
        status = fine.Ask("status");
        fine.Ask("control 1");
    }));
    EXPECT_EQ(crowded, std::string("error ") + kTooManyClientsText);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->rfind("status RUNNING", 0), 0u) << *first;
    ASSERT_TRUE(second.has_value()) << "the answered client lost its place with its first request's time";
    EXPECT_EQ(second->rfind("status RUNNING", 0), 0u) << *second;
    for (const auto held : heldFor) {
        EXPECT_GE(held.count(), 4000);
        EXPECT_LE(held.count(), 8000) << "a trickling client kept its place";
    }
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->rfind("status RUNNING", 0), 0u) << *status;
}

// Every place, the kept one too, held by clients of the service's own user
// that send nothing: once they have had 1 s, a new client of that user (an
// administrator's zelctl) takes the place of the one that waited longest,
// which is told why; before that second, the house is full.
TEST_F(PosixServiceManagerTest, AFullHouseGivesWayToTheServicesUserAfterASecond) {
    PosixServiceManager manager(Options());
    std::optional<std::string> early, status, displaced;
    bool othersKept = true;
    ASSERT_TRUE(Dispatch(manager, [&] {
        test::ControlClient first;
        ASSERT_TRUE(first.Connect(controlPath));
        ASSERT_TRUE(WaitRunning(first));
        std::vector<std::unique_ptr<test::ControlClient>> silent;
        silent.push_back(std::make_unique<test::ControlClient>());
        ASSERT_TRUE(silent.back()->Connect(controlPath));  // the oldest without a request
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int i = 2; i < kMaxControlClients + kReservedControlClients; ++i) {
            silent.push_back(std::make_unique<test::ControlClient>());
            ASSERT_TRUE(silent.back()->Connect(controlPath));
        }
        test::ControlClient tooSoon;
        ASSERT_TRUE(tooSoon.Connect(controlPath));
        early = tooSoon.ReadLine(2000);
        first.Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        test::ControlClient filler;  // the place first left
        ASSERT_TRUE(filler.Connect(controlPath));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        test::ControlClient admin;
        ASSERT_TRUE(admin.Connect(controlPath));
        status = admin.Ask("status");
        displaced = silent.front()->ReadLine(2000);
        for (std::size_t i = 1; i < silent.size(); ++i) othersKept = othersKept && !silent[i]->Closed(0);
        admin.Ask("control 1");
    }));
    EXPECT_EQ(early, std::string("error ") + kTooManyClientsText);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->rfind("status RUNNING", 0), 0u) << *status;
    EXPECT_EQ(displaced, std::string("error ") + kDisplacedText);
    EXPECT_TRUE(othersKept) << "only the one that waited longest gives way";
}

// Clients of another user fill every place they may take; root still has
// its own and is answered, and a second root client finds the house full.
TEST_F(PosixServiceManagerTest, OtherUsersCannotTakeThePlaceKeptForRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
    PosixServiceManager manager(Options());
    std::optional<std::string> status, rootCrowded;
    std::string otherCrowded;
    ASSERT_TRUE(Dispatch(manager, [&] {
        struct stat made {};
        for (int i = 0; i < 2000 && stat(controlPath.c_str(), &made) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // As an administrator who opened the socket to others would.
        ASSERT_EQ(chmod(controlPath.c_str(), 0666), 0);
        ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
        int toChild[2], fromChild[2];
        ASSERT_EQ(pipe(toChild), 0);
        ASSERT_EQ(pipe(fromChild), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // nobody: one more client than there are open places; the last
            // one's answer goes back to the parent.
            close(toChild[1]);
            close(fromChild[0]);
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
            std::vector<std::unique_ptr<test::ControlClient>> crowd;
            for (int i = 0; i <= kMaxControlClients; ++i) {
                crowd.push_back(std::make_unique<test::ControlClient>());
                if (!crowd.back()->Connect(controlPath, 2000)) _exit(4);
                if (i < kMaxControlClients && !crowd.back()->Ask("status")) _exit(5);  // holds a place
            }
            const std::string line = crowd.back()->ReadLine(2000).value_or("nothing") + "\n";
            [[maybe_unused]] auto wrote = write(fromChild[1], line.data(), line.size());
            char wait;
            [[maybe_unused]] auto got = read(toChild[0], &wait, 1);  // until the parent is done
            _exit(0);
        }
        close(toChild[0]);
        close(fromChild[1]);
        char chunk[512];
        const ssize_t got = read(fromChild[0], chunk, sizeof chunk);
        if (got > 0) otherCrowded.assign(chunk, static_cast<std::size_t>(got));
        test::ControlClient root;
        ASSERT_TRUE(root.Connect(controlPath));
        status = root.Send("sta") ? root.Ask("tus") : std::nullopt;
        test::ControlClient secondRoot;
        ASSERT_TRUE(secondRoot.Connect(controlPath));
        rootCrowded = secondRoot.ReadLine(2000);
        close(toChild[1]);
        int childStatus = 0;
        waitpid(child, &childStatus, 0);
        close(fromChild[0]);
        EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0) << childStatus;
        root.Ask("control 1");
    }));
    EXPECT_EQ(otherCrowded, std::string("error ") + kTooManyClientsText + "\n");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->rfind("status RUNNING", 0), 0u) << *status;
    EXPECT_EQ(rootCrowded, std::string("error ") + kTooManyClientsText);
}

// SIGHUP reads the settings again and hands the service the reload
// control; SIGQUIT stops it as SIGTERM does.
TEST_F(PosixServiceManagerTest, SighupReloadsAndSigquitStops) {
    ServiceManagerOptions options = Options();
    std::atomic<int> reloads{0};
    options.reloadSettings = [&] { ++reloads; };
    PosixServiceManager manager(options);
    service.whileRunning = [&] {
        SignalPrimary(SIGHUP);
        // Waits for the reload before sending SIGQUIT. Two different signals pending together need
        // not be taken in the order they were sent.
        for (int i = 0; i < 2000 && reloads.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        SignalPrimary(SIGQUIT);
    };
    ASSERT_TRUE(Dispatch(manager));
    EXPECT_EQ(DeliveredControls(), (std::vector<std::uint32_t>{kServiceControlParamChange, kServiceControlStop}));
    EXPECT_EQ(reloads.load(), 1);
}

TEST_F(PosixServiceManagerTest, ALeftoverSocketIsReplacedButALiveOneOrAFileIsNot) {
    {
        // Bound but never listening: after the close the path remains and a connect to it is
        // refused, which is how a crashed service leaves things.
        int stale = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, controlPath.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(stale);  // the file stays, nobody listens
    }
    PosixServiceManager manager(Options());
    bool secondServed = true;
    service.whileRunning = [&] {
        // Uses the same path while the first manager is serving there. It must give up without
        // running the service or disturbing the first one, which still takes the stop signal
        // afterwards.
        PosixServiceManager second(Options());
        secondServed = second.StartServiceCtrlDispatcher(kName, &TestServiceMain);
        SignalPrimary(SIGTERM);
    };
    ASSERT_TRUE(Dispatch(manager));
    EXPECT_FALSE(secondServed);
    {
        std::lock_guard lock(reportsMutex);
        // One report in all, so replacing the leftover socket was done silently.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find("another service answers"), std::string::npos) << reports[0];
    }

    // The first service has removed its socket by now, so the name is free for an ordinary file.
    // The last check shows that the refusal left its content alone.
    dir.Write("control", "not a socket");
    PosixServiceManager blocked(Options());
    EXPECT_FALSE(Dispatch(blocked));
    std::lock_guard lock(reportsMutex);
    EXPECT_NE(reports.back().find("is not a socket"), std::string::npos) << reports.back();
    EXPECT_EQ(test::ReadFile(controlPath), "not a socket");
}

TEST(PosixNotify, EachStateHasItsMessage) {
    EXPECT_EQ(NotifyMessage({0x110, kServiceRunning}), "READY=1\nSTATUS=Running");
    EXPECT_EQ(NotifyMessage({0x110, kServiceStopPending}), "STOPPING=1\nSTATUS=Stopping");
    // State 7 has no wording of its own, so the message carries the state's name in capitals and
    // neither READY nor STOPPING.
    EXPECT_EQ(NotifyMessage({0x110, 7}), "STATUS=PAUSED");
}

}  // namespace
}  // namespace zel::posix
