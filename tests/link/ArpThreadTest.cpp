// The address reachability pass: when Poll fetches the list and starts a
// pass, what a pass probes and reports, and its life next to the driver
// thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/Params.h"
#include "tests/link/LinkFixture.h"

namespace zel::test {
namespace {

// Drives the driver loop in virtual time against a simulated CAN device and simulated probe
// processes. The device answers a count and then a list; a pass on a thread of its own starts one
// probe per entry and reports a state that the probe contradicts. Tests set the device's answers
// before Begin, advance with the Turn helpers and wait for the pass with PassEnded. Holding the
// probe processes keeps a pass running while the driver thread goes on. NowMs is virtual time,
// while RealTimeUntil and the condition variable waits run on the real clock.
constexpr Ipv4Address kAddressA = {10, 0, 0, 5};
constexpr Ipv4Address kAddressB = {10, 0, 0, 6};
constexpr Ipv4Address kAddressC = {10, 0, 0, 7};
constexpr Ipv4Address kAddressD = {10, 0, 0, 8};

struct Entry {
    std::uint32_t identifier;
    // In the probe cases 0 stands for an address that answers and 1 for a silent one; other values
    // are never reported.
    std::uint32_t state;
    Ipv4Address address;
};

class ArpTest : public LinkFixture {
protected:
    // Only the CAN device is present, so the device calls seen here belong to it.
    void SetUp() override { Present({kCan}); }

    // The CAN driver's list: count entries, and a list answer of deliver
    // entries (the buffer's spare entry included when all are delivered).
    void Addresses(const std::vector<Entry>& entries, int deliver = -1) {
        sim.devices.SetControlAnswer(kCan, IOCTL_GET_ADDRESS_COUNT,
                                     Answer(Dword(static_cast<std::uint32_t>(entries.size())), 4));
        sim::Bytes list;
        // The default of -1 delivers everything; a smaller number makes the list answer shorter
        // than the count promised.
        const std::size_t delivered = deliver < 0 ? entries.size() : static_cast<std::size_t>(deliver);
        for (std::size_t i = 0; i < delivered && i < entries.size(); ++i) {
            sim::Bytes bytes = EntryBytes(entries[i].identifier, entries[i].state, entries[i].address);
            list.insert(list.end(), bytes.begin(), bytes.end());
        }
        if (deliver < 0) {
            // Appends a zeroed entry, since the request has room for one more than the count: 3
            // entries give an answer of 64 bytes, 4 times 16.
            list.resize(list.size() + sizeof(AddressEntry));
        }
        sim.devices.SetControlAnswer(kCan, IOCTL_GET_ADDRESS_LIST,
                                     Answer(list, static_cast<std::uint32_t>(list.size())));
    }

    std::vector<sim::SimControlCall> ControlsOf(std::uint32_t code) {
        std::vector<sim::SimControlCall> calls;
        for (const auto& call : sim.devices.Controls(kCan)) {
            if (call.code == code) {
                calls.push_back(call);
            }
        }
        return calls;
    }
    // A pass begins with one list request, so this number serves as the count of passes begun. A
    // failed request is counted too.
    std::size_t ListRequests() { return ControlsOf(IOCTL_GET_ADDRESS_LIST).size(); }
    std::vector<AddressStateReport> Reports() {
        std::vector<AddressStateReport> reports;
        for (const auto& call : ControlsOf(IOCTL_SET_ADDRESS_STATE)) {
            EXPECT_EQ(call.input.size(), 8u);
            EXPECT_EQ(call.outSize, 4u);
            AddressStateReport report{};
            // EXPECT_EQ above lets the test go on, so a short input must not be copied from; its
            // report stays zeroed.
            if (call.input.size() >= sizeof report) {
                std::memcpy(&report, call.input.data(), sizeof report);
            }
            reports.push_back(report);
        }
        return reports;
    }
    // Turns until the next pass has started and ended; the virtual time at
    // which it started, or -1.
    std::int64_t NextPass(std::int64_t limitMs = 200000) {
        const std::size_t before = ListRequests();
        // Waits for the list request and not for the thread, because a short pass may have ended
        // again by the time it is looked for.
        if (!TurnUntil([&] { return ListRequests() > before; }, limitMs)) {
            return -1;
        }
        // Taken before waiting for the end, so the answer is the start of the pass.
        const std::int64_t at = NowMs();
        EXPECT_TRUE(PassEnded());
        return at;
    }
};

TEST_F(ArpTest, NothingIsAskedWhileTheCanDeviceIsClosed) {
    sim.devices.RemoveDevice(kCan);
    Addresses({{1, 0, kAddressA}});
    Begin();
    // 200 s is more than three default intervals of 60 s, so a pass that was going to start would
    // have done so.
    TurnFor(200000);
    EXPECT_TRUE(sim.devices.Controls(kCan).empty());
    EXPECT_TRUE(sim.processes.Started().empty());
}

TEST_F(ArpTest, CountZeroIsAskedOnEveryTurnAndNothingElseHappens) {
    Addresses({});
    Begin();
    // Leaves out the requests made during Begin, so that only those of the following turns are
    // compared.
    const std::size_t before = ControlsOf(IOCTL_GET_ADDRESS_COUNT).size();
    TurnFor(120000);
    // Turns come about once a second, so 120 s should bring about 120 requests; 119 allows for the
    // turn at the edge.
    EXPECT_GE(ControlsOf(IOCTL_GET_ADDRESS_COUNT).size() - before, 119u);
    EXPECT_EQ(ListRequests(), 0u);
    EXPECT_TRUE(sim.processes.Started().empty());
}

TEST_F(ArpTest, CountIsFetchedOnceAndTheListAsksForCountPlusOneEntries) {
    Addresses({{1, 0, kAddressA}, {2, 0, kAddressB}, {3, 0, kAddressC}});
    Begin();
    ASSERT_NE(NextPass(), -1);
    ASSERT_NE(NextPass(), -1);
    // The count is kept after the first successful answer, while the list is fetched anew for each
    // pass.
    EXPECT_EQ(ControlsOf(IOCTL_GET_ADDRESS_COUNT).size(), 1u);
    const auto lists = ControlsOf(IOCTL_GET_ADDRESS_LIST);
    ASSERT_EQ(lists.size(), 2u);
    // Room for 3 + 1 entries of 16 bytes each.
    EXPECT_EQ(lists[0].outSize, 64u);
    EXPECT_TRUE(lists[0].input.empty());
    // Each pass probes the entries in list order, one after another, and the second pass starts
    // again from the first entry.
    EXPECT_EQ(sim.processes.Started(),
              (std::vector<Ipv4Address>{kAddressA, kAddressB, kAddressC, kAddressA, kAddressB, kAddressC}));
}

TEST_F(ArpTest, OnlyTheCountedEntriesAreProbed) {
    // The driver fills the spare entry too; it is not probed.
    Addresses({{1, 0, kAddressA}, {2, 0, kAddressB}, {3, 0, kAddressC}});
    sim::Bytes list;
    for (const Entry& e :
         std::vector<Entry>{{1, 0, kAddressA}, {2, 0, kAddressB}, {3, 0, kAddressC}, {4, 0, kAddressD}}) {
        sim::Bytes bytes = EntryBytes(e.identifier, e.state, e.address);
        list.insert(list.end(), bytes.begin(), bytes.end());
    }
    // Replaces the list set by Addresses, while the count answer stays at 3. The driver now
    // returns four real entries, so it is the count that must keep address D out.
    sim.devices.SetControlAnswer(kCan, IOCTL_GET_ADDRESS_LIST, Answer(list, 64));
    Begin();
    ASSERT_NE(NextPass(), -1);
    EXPECT_EQ(sim.processes.Started(), (std::vector<Ipv4Address>{kAddressA, kAddressB, kAddressC}));
}

TEST_F(ArpTest, OnlyEntriesTheDriverDeliveredAreProbed) {
    // The count says 3 but only 16 bytes come back. The pass must go by the bytes returned, or it
    // would probe two entries that the driver never filled in.
    Addresses({{1, 0, kAddressA}, {2, 0, kAddressB}, {3, 0, kAddressC}}, 1);
    Begin();
    ASSERT_NE(NextPass(), -1);
    EXPECT_EQ(sim.processes.Started(), (std::vector<Ipv4Address>{kAddressA}));
}

TEST_F(ArpTest, FailedListRequestSkipsThePass) {
    Addresses({{7, 0, kAddressA}});
    // Set after Addresses so that it replaces the list answer; the count request still succeeds.
    sim.devices.SetControlAnswer(kCan, IOCTL_GET_ADDRESS_LIST, Failure());
    Begin();
    ASSERT_TRUE(TurnUntil([&] { return ListRequests() == 1; }, 100000));
    const std::int64_t failedAt = NowMs();
    // A thread id of 0 means that no pass is running: after a failed list request none was
    // started.
    EXPECT_EQ(arp().GetThreadId(), 0u);
    ASSERT_TRUE(TurnUntil([&] { return ListRequests() == 2; }, 100000));
    // Asked again a pass interval later, not on every turn.
    EXPECT_GT(NowMs(), failedAt + 60000);
    EXPECT_TRUE(sim.processes.Started().empty());
    EXPECT_TRUE(Reports().empty());
}

struct ProbeCase {
    const char* name;
    std::uint32_t state;
    bool startFails;
    // 0 means that the address answered the probe, 1 that it stayed silent.
    std::uint32_t exitCode;
    int reported;  // -1: no report
};

class ProbeTest : public ArpTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, ReportsOnlyAContradictedState) {
    const ProbeCase& c = GetParam();
    Addresses({{7, c.state, kAddressA}});
    sim.processes.SetExitCode(kAddressA, c.exitCode);
    // Makes the start itself fail; the exit code set above then plays no part.
    sim.processes.FailStarts(c.startFails);
    Begin();
    ASSERT_NE(NextPass(), -1);
    // An attempt is listed even when the start fails, so this holds for the unstartable cases too.
    EXPECT_EQ(sim.processes.Started(), (std::vector<Ipv4Address>{kAddressA}));
    const auto reports = Reports();
    if (c.reported < 0) {
        EXPECT_TRUE(reports.empty());
    } else {
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].identifier, 7u);
        EXPECT_EQ(reports[0].state, static_cast<std::uint32_t>(c.reported));
    }
    // No process handle may be left open after a pass, whatever the outcome of the probe.
    EXPECT_EQ(sim.processes.OpenProcesses(), 0u);
}

// A report goes out only when the outcome differs from a known state: state 0 with exit code 1
// reports 1, and state 1 with exit code 0 reports 0. A probe that cannot be started counts as
// answered, so it turns state 1 into 0 and leaves state 0 alone even though its exit code would be
// 1.
INSTANTIATE_TEST_SUITE_P(States, ProbeTest,
                         ::testing::Values(ProbeCase{"AnsweringGoesSilent", 0, false, 1, 1},
                                           ProbeCase{"SilentAnswers", 1, false, 0, 0},
                                           ProbeCase{"AnsweringStillAnswers", 0, false, 0, -1},
                                           ProbeCase{"SilentStillSilent", 1, false, 1, -1},
                                           ProbeCase{"OtherStateNeverReported", 2, false, 1, -1},
                                           ProbeCase{"OtherStateAnswering", 2, false, 0, -1},
                                           ProbeCase{"UnstartableProbeCountsAsAnswered", 1, true, 1, 0},
                                           ProbeCase{"UnstartableProbeOnAnswering", 0, true, 1, -1}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ArpTest, PassesStartMoreThanAnIntervalApartAndAtMostOneTurnLater) {
    Addresses({{1, 0, kAddressA}});
    Begin();
    std::vector<std::int64_t> starts;
    for (int i = 0; i < 4; ++i) {
        // Each pass takes 5 s of virtual time.
        sim.processes.Hold(true);
        const std::size_t before = ListRequests();
        ASSERT_TRUE(TurnUntil([&] { return ListRequests() > before; }, 200000));
        starts.push_back(NowMs());
        // The pass runs on its own thread, so the test waits until the probe has really started.
        // With one probe per pass the total equals the number of passes so far.
        ASSERT_TRUE(sim.processes.WaitForStarts(starts.size()));
        TurnFor(5000);
        sim.processes.Hold(false);
        sim.processes.Release();
        ASSERT_TRUE(PassEnded());
    }
    EXPECT_GT(starts[0], 60000);
    EXPECT_LE(starts[0], 61000);
    for (std::size_t i = 1; i < starts.size(); ++i) {
        // The interval runs from start to start. Were it measured from the end of a pass, the 5 s
        // that each pass takes would push the next start to more than 65 s and fail the limit
        // below.
        EXPECT_GT(starts[i] - starts[i - 1], 60000) << i;
        EXPECT_LE(starts[i] - starts[i - 1], 61000) << i;
    }
}

TEST_F(ArpTest, ALongPassHoldsOffTheNextUntilItHasEnded) {
    Addresses({{1, 0, kAddressA}});
    Begin();
    sim.processes.Hold(true);
    ASSERT_TRUE(TurnUntil([&] { return ListRequests() == 1; }, 100000));
    ASSERT_TRUE(sim.processes.WaitForStarts(1));
    // Longer than the interval of 60 s, so a second pass is due while the first still waits for
    // its probe.
    TurnFor(90000);
    EXPECT_EQ(ListRequests(), 1u);
    EXPECT_NE(arp().GetThreadId(), 0u);
    sim.processes.Hold(false);
    sim.processes.Release();
    ASSERT_TRUE(PassEnded());
    // One turn is enough, because the interval ran out during the long pass.
    driver().LoopTurn();
    EXPECT_EQ(ListRequests(), 2u);
    ASSERT_TRUE(PassEnded());
}

TEST_F(ArpTest, IntervalComesFromTheServiceParameters) {
    // The value is in seconds: 5 gives starts more than 5000 ms apart.
    sim.settings.SetDword(kParameterKeyPath, kPassIntervalParam, 5);
    // Rebuilt after the value is stored, so that the service under test is made with the new
    // interval.
    Rebuild();
    Addresses({{1, 0, kAddressA}});
    Begin();
    const std::int64_t first = NextPass();
    const std::int64_t second = NextPass();
    ASSERT_NE(first, -1);
    ASSERT_NE(second, -1);
    EXPECT_GT(first, 5000);
    EXPECT_LE(first, 6000);
    EXPECT_GT(second - first, 5000);
    EXPECT_LE(second - first, 6000);
}

struct CountCase {
    const char* name;
    std::uint32_t count;
    bool accepted;
};

class CountTest : public ArpTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(CountTest, UnusableCountsAreRefusedWithoutAList) {
    const CountCase& c = GetParam();
    sim.devices.SetControlAnswer(kCan, IOCTL_GET_ADDRESS_COUNT, Answer(Dword(c.count), 4));
    // A successful answer without entries: an accepted count leads to a list request, yet there is
    // nothing to probe.
    sim.devices.SetControlAnswer(kCan, IOCTL_GET_ADDRESS_LIST, Answer({}, 0));
    Begin();
    // Long enough for one interval of 60 s but not for two, hence exactly one list request for an
    // accepted count.
    TurnFor(70000);
    // The entry buffer exists only once a count has been accepted, so a refused count must leave
    // it null.
    EXPECT_EQ(View::Entries(arp()) != nullptr, c.accepted);
    EXPECT_EQ(ListRequests(), c.accepted ? 1u : 0u);
    if (c.accepted) {
        EXPECT_EQ(ControlsOf(IOCTL_GET_ADDRESS_LIST)[0].outSize, (c.count + 1) * 16);
        ASSERT_TRUE(PassEnded());
        // Nothing delivered, nothing probed.
        EXPECT_TRUE(sim.processes.Started().empty());
    }
}

// The buffer takes (count + 1) * 16 bytes. In 32 bits 0x0FFFFFFF would give 0x100000000, which
// wraps to 0, and 0x10000000 would wrap to 16; with 0xFFFFFFFF the addition itself wraps to 0. The
// limit has to be checked before this size is worked out, or a tiny buffer would stand for a huge
// count.
INSTANTIATE_TEST_SUITE_P(Counts, CountTest,
                         ::testing::Values(CountCase{"Largest", kMaxAddressEntries, true},
                                           CountCase{"OneTooMany", kMaxAddressEntries + 1, false},
                                           CountCase{"SizeOverflowsByOne", 0x0FFFFFFF, false},
                                           CountCase{"SizeWrapsToZero", 0x10000000, false},
                                           CountCase{"AllOnes", 0xFFFFFFFF, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ArpTest, CountFromAFailedRequestIsNotTaken) {
    // The answer says that 2 bytes were returned where the count takes 4, so the value must not be
    // used even though 3 would be an acceptable count.
    sim.devices.SetControlAnswer(kCan, IOCTL_GET_ADDRESS_COUNT, Answer(Dword(3), 2));
    Begin();
    TurnFor(70000);
    EXPECT_EQ(View::Entries(arp()), nullptr);
    EXPECT_EQ(ListRequests(), 0u);
}

// Connect replaces the CAN handle while a pass sends its reports: the
// reconnect does not wait for a report the driver is slow to answer. The
// report is held in the driver until the close has come (or 10 s), so a
// reconnect kept waiting for it fails the test; the report then ends with the
// old handle and the new one is open.
TEST_F(ArpTest, AReconnectDoesNotWaitForAReport) {
    Addresses({{7, 0, kAddressA}});
    // Keeps the pass at its probe until the handler below is installed, so that its report surely
    // reaches that handler.
    sim.processes.Hold(true);
    Begin();
    ASSERT_TRUE(TurnUntil([&] { return ListRequests() == 1; }, 100000));
    ASSERT_TRUE(sim.processes.WaitForStarts(1));

    // Shared with the handler, which may outlive this body if it fails early.
    struct HeldReport {
        std::mutex mutex;
        std::condition_variable changed;
        // Set by the handler when the report has arrived. The test waits for it before
        // reconnecting, so the two really overlap.
        bool inReport = false;
        // Set by the test just before it calls Connect; the handler waits for it before it begins
        // to look for the close.
        bool connecting = false;
        int reports = 0;
    };
    auto held = std::make_shared<HeldReport>();
    const std::string closeCall = "Devices.CloseDevice " + kCan;
    const std::size_t closesBefore = Calls(closeCall);
    // Takes the place of the fixed answers. Requests other than a report now fail, so a count or
    // list request after the reconnect cannot set off another pass.
    sim.devices.SetControlHandler(kCan, [this, held, closeCall, closesBefore](const sim::SimControlCall& call) {
        if (call.code != IOCTL_SET_ADDRESS_STATE) {
            return Failure();
        }
        std::unique_lock lock(held->mutex);
        held->inReport = true;
        ++held->reports;
        held->changed.notify_all();
        // The wait gives up the mutex, which lets the test thread take it and set connecting.
        if (held->changed.wait_for(lock, std::chrono::seconds(10), [&] { return held->connecting; })) {
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Nothing signals the condition variable when the device is closed, so the call log is
            // polled every millisecond until a deadline.
            while (Calls(closeCall) == closesBefore && std::chrono::steady_clock::now() < giveUp) {
                held->changed.wait_for(lock, std::chrono::milliseconds(1));
            }
        }
        return Answer(Dword(0), 4);
    });
    sim.processes.Hold(false);
    sim.processes.Release();
    {
        std::unique_lock lock(held->mutex);
        ASSERT_TRUE(held->changed.wait_for(lock, std::chrono::seconds(10), [&] { return held->inReport; }));
        held->connecting = true;
        held->changed.notify_all();
    }
    View::Connect(driver());
    Drain();
    ASSERT_TRUE(PassEnded());

    // The close must have come while the report was still in the driver. A reconnect that waited
    // for the report would close only after it and leave this at 0.
    EXPECT_EQ(sim.devices.CloseDuringControl(), 1u) << "the reconnect waited for the report";
    EXPECT_EQ(Calls(closeCall), closesBefore + 1);
    EXPECT_TRUE(View::Can(driver()).IsOpen());
    std::lock_guard lock(held->mutex);
    // The report that ended with the old handle is not sent again over the new one.
    EXPECT_EQ(held->reports, 1);
}

// A stop during a pass does not wait for it: the running probe is ended and
// reaped, no other probe starts, nothing is reported, and the exit returns
// while the probes would still run.
TEST_F(ArpTest, ExitEndsTheRunningProbeAndThePass) {
    Addresses({{7, 0, kAddressA}, {8, 0, kAddressB}, {9, 0, kAddressC}});
    Begin();
    sim.processes.Hold(true);
    ASSERT_TRUE(TurnUntil([&] { return ListRequests() == 1; }, 100000));
    ASSERT_TRUE(sim.processes.WaitForStarts(1));
    View::Disown(driver());
    std::atomic<bool> exited{false};
    // The service is destroyed on a second thread, so the test can notice an exit that hangs
    // instead of hanging with it.
    std::thread exitThread([&] {
        service.reset();
        exited.store(true);
    });
    const bool endedWhileHeld = RealTimeUntil([&] { return exited.load(); });
    // A pass that waits for its probes goes on, so that a fault fails the test instead of hanging it.
    sim.processes.Hold(false);
    sim.processes.Release();
    // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
    // joinable std::thread ends the whole program.
    exitThread.join();
    ASSERT_TRUE(endedWhileHeld) << "the exit waited for the probe";
    EXPECT_EQ(sim.processes.Started(), (std::vector<Ipv4Address>{kAddressA}));
    // The held probe was ended by the exit and did not finish by itself; the open count below
    // shows that its handle was closed as well.
    EXPECT_EQ(sim.processes.Terminated(), 1u);
    EXPECT_EQ(sim.processes.OpenProcesses(), 0u);
    EXPECT_TRUE(Reports().empty());
}

// Between probes too: a stop that comes while the pass reports on its first
// entry ends the pass there.
TEST_F(ArpTest, ExitBetweenProbesStartsNoFurtherProbe) {
    const std::vector<Entry> entries{{7, 0, kAddressA}, {8, 0, kAddressB}, {9, 0, kAddressC}};
    // Shared with the handler by copy, so the flags stay valid even if the test body ends early
    // while the handler is still running.
    auto reporting = std::make_shared<std::atomic<bool>>(false);
    auto goOn = std::make_shared<std::atomic<bool>>(false);
    // One handler serves all requests here, so it has to give the count and the list as well as
    // hold the report.
    sim.devices.SetControlHandler(kCan, [reporting, goOn, entries](const sim::SimControlCall& call) {
        if (call.code == IOCTL_GET_ADDRESS_COUNT) {
            return Answer(Dword(static_cast<std::uint32_t>(entries.size())), 4);
        }
        if (call.code == IOCTL_GET_ADDRESS_LIST) {
            sim::Bytes list;
            for (const Entry& e : entries) {
                sim::Bytes bytes = EntryBytes(e.identifier, e.state, e.address);
                list.insert(list.end(), bytes.begin(), bytes.end());
            }
            return Answer(list, static_cast<std::uint32_t>(list.size()));
        }
        // Reached for the first entry's report, which is kept in the driver until the test lets it
        // go on.
        reporting->store(true);
        RealTimeUntil([&] { return goOn->load(); });
        return Answer(Dword(0), 4);
    });
    Begin();
    ASSERT_TRUE(TurnUntil([&] { return ListRequests() == 1; }, 100000));
    ASSERT_TRUE(RealTimeUntil([&] { return reporting->load(); }));
    View::Disown(driver());
    // The number of waits so far; one more shows that the exit has come as far as waiting for the
    // pass.
    const std::size_t waitsBefore = Calls("Threads.WaitForThread ");
    std::thread exitThread([&] { service.reset(); });
    // The exit has asked for the stop once it waits for the pass.
    const bool waiting = RealTimeUntil([&] { return Calls("Threads.WaitForThread ") > waitsBefore; });
    // Let go only after the stop was requested, so that the pass meets it between the first entry
    // and the second.
    goOn->store(true);
    exitThread.join();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(sim.processes.Started(), (std::vector<Ipv4Address>{kAddressA}));
    EXPECT_EQ(sim.processes.OpenProcesses(), 0u);
}

TEST_F(ArpTest, EveryPassThreadHandleIsReleasedExactlyOnce) {
    Addresses({{1, 0, kAddressA}});
    Begin();
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(NextPass(), -1);
    }
    // Each of the three passes runs on a new thread, so there are three handles to account for.
    EXPECT_EQ(sim.threads.ThreadsStarted(), 3u);
    Release();
    // The handles are counted after the threads have ended, when no pass can still change the
    // numbers.
    sim.threads.JoinAll();
    EXPECT_EQ(sim.threads.OpenHandles(), 0u);
    // Closing the same handle twice would show here, while a forgotten one shows in the open count
    // above.
    EXPECT_EQ(sim.threads.CloseFailures(), 0u);
}

}  // namespace
}  // namespace zel::test
