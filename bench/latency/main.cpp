// zel-latency: how long a key takes through the real Linux daemon, from the
// moment its bytes leave the source to the moment its first record reaches
// the input sink, against the floor of two bare wake-ups measured in the same
// run; then what the daemon costs when idle. A program, not a test: it
// reports figures and never fails on a time.
//
//   zel-latency [--bin DIR] [--events N] [--rounds R] [--spacing-us US]
//               [--idle-seconds S] [--no-load] [--pendant-pty] [--no-simulator]
//               [--count-allocations] [--unit-rt] [--device-no-push] [--hops]
//               [--input xtest|uinput[:LAYOUT]] [--uinput-standin] [--compare DIR]
//               [--agent-hop xtest|wayland] [--session-user NAME] [--agent-nice N]
//               [--work DIR]
//
// --agent-hop xtest measures the session agent's hop instead of the series
// below (AgentHop.h): a pendant key to its write into an Xvfb, through the
// daemon and a session agent typing with XTest, against the daemon's own
// XTest, round by round in turn; with --count-allocations the heap
// allocations per key of both daemons and of the agent. --agent-hop wayland:
// the agent types into headless sway, run as the user --session-user names
// (default zelsession, the session tests' user), against the daemon's uinput.
// --agent-nice N: the agent's threads at niceness N (the harness sets it),
// to see what a favoured agent would change.
//
// --compare DIR runs a second daemon, from another build's binaries (DIR as
// for --bin), beside the first: in every round and scheduling mode its peer
// and pendant series come right after the first daemon's (in turn first and
// second), against the same floor, as the rows "compared via ...". So a
// change is measured before and after in one run, at the same moments of a
// shared machine. The hops, allocations and the simulator series are the
// first daemon's only.
//
// --hops has the daemon stamp the hops of the key path (HopStamps.h) and
// prints, per condition, where the pendant series' time goes: the device's
// write to the driver thread's read, to the post to the main thread, to the
// input sink's write, to the observer; the floor split into its two
// wake-ups beside it, and for the events at or above the p99 the share of
// each hop.
//
// --input gives the daemon another input sink than the record FIFO (with
// --count-allocations, to count the real sinks' allocations): the latencies
// then are not measured (no records reach the observer), only the
// allocations per event, each event waited for by its hop stamp.
// --uinput-standin preloads the uinput device's stand-in
// (tests/support/UinputStandIn.cpp) for machines without /dev/uinput: the
// uinput sink then writes its events into WORK/uinput-events.
//
// The pendant device (and zel-pendant-sim) report no addresses, as a driver
// without a configured list, and push that count to the daemon as a
// standing answer, so the count the daemon asks on every loop turn costs no
// round trip. --device-no-push leaves the push out, as a driver from before
// standing answers: every turn then asks the device. Each series prints how
// many count controls reached the device.
//
// --unit-rt adds, beside the niceness-only series, the same series with the
// daemon scheduled as its systemd unit has it (LimitRTPRIO=20): its
// time-critical threads under SCHED_RR at priority 20, the floor's threads
// copying them. The harness first raises RLIMIT_RTPRIO to 20 so that the
// daemon takes SCHED_RR itself (needs CAP_SYS_RESOURCE where the hard limit
// is lower); failing that, with CAP_SYS_NICE, it sets the threads the daemon
// would have set (those at the time-critical niceness) to SCHED_RR itself,
// with the daemon's RLIMIT_RTTIME bound. Where neither is allowed it says
// so, and the real-time series are missing from the run.
//
// --count-allocations runs the daemon with the preloaded allocation counter
// (tests/alloc/AllocationPreload.cpp) and prints its heap allocations per
// event of each series (the first round includes the warm-up).
//
// The key sources are the harness itself, so that each event is stamped
// just before its bytes leave: a TCP peer on loopback writing the peer
// messages zel-peer writes, and the CAN pendant device in the devices folder,
// a Unix socket speaking the device protocol as zel-pendant-sim's entries do
// (or, with --pendant-pty, a pty carrying raw frames as zel-pendant-sim --pty).
// A last series runs zel-pendant-sim itself as the driver, fed its key
// commands; it includes the simulator's own wake-up.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency/AgentHop.h"
#include "bench/latency/Daemon.h"
#include "bench/latency/Floor.h"
#include "bench/latency/Host.h"
#include "bench/latency/Hops.h"
#include "bench/latency/KeySources.h"
#include "bench/latency/RecordTap.h"
#include "bench/latency/Stats.h"
#include "tests/support/Loopback.h"
#include "tests/support/Wait.h"

namespace zel::bench {
namespace {

constexpr std::uint8_t kKeyA = 63;  // pendant code of 'a': one record per press and per release
constexpr std::uint8_t kRelease = 0x80;

// Key A pressed and released in turn, through a key source (peer, pendant
// device or simulator).
template <class Source>
SendEvent KeyAThrough(Source& source) {
    return [&source](int, bool release) {
        return source.SendKey(static_cast<std::uint8_t>(kKeyA | (release ? kRelease : 0)));
    };
}

struct Options {
    std::string bin = ZEL_BINARY_DIR;
    int events = 10000;
    int rounds = 5;
    std::int64_t spacingNs = 2'000'000;
    int idleSeconds = 60;
    bool load = true;
    bool pendantPty = false;
    bool withSimulator = true;
    bool countAllocations = false;
    bool unitRealTime = false;
    bool devicePush = true;
    bool uinputStandIn = false;
    bool hops = false;
    std::string compare;  // another build's binaries, measured beside --bin
    std::string input;
    std::string agentHop;  // the agent's backend, for --agent-hop
    std::string sessionUser = "zelsession";
    int agentNice = 0;
    std::string work;
};

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto next = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "zel-latency: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--bin")
            o.bin = next("--bin");
        else if (arg == "--events")
            o.events = std::atoi(next("--events"));
        else if (arg == "--rounds")
            o.rounds = std::max(1, std::atoi(next("--rounds")));
        else if (arg == "--spacing-us")
            o.spacingNs = std::atoll(next("--spacing-us")) * 1000;
        else if (arg == "--idle-seconds")
            o.idleSeconds = std::atoi(next("--idle-seconds"));
        else if (arg == "--no-load")
            o.load = false;
        else if (arg == "--work")
            o.work = next("--work");
        else if (arg == "--pendant-pty")
            o.pendantPty = true;
        else if (arg == "--no-simulator")
            o.withSimulator = false;
        else if (arg == "--count-allocations")
            o.countAllocations = true;
        else if (arg == "--unit-rt")
            o.unitRealTime = true;
        else if (arg == "--uinput-standin")
            o.uinputStandIn = true;
        else if (arg == "--compare")
            o.compare = next("--compare");
        else if (arg == "--device-no-push")
            o.devicePush = false;
        else if (arg == "--hops")
            o.hops = true;
        else if (arg == "--input")
            o.input = next("--input");
        else if (arg == "--agent-hop")
            o.agentHop = next("--agent-hop");
        else if (arg == "--session-user")
            o.sessionUser = next("--session-user");
        else if (arg == "--agent-nice")
            o.agentNice = std::atoi(next("--agent-nice"));
        else {
            std::fprintf(stderr,
                         "usage: zel-latency [--bin DIR] [--events N] [--rounds R] [--spacing-us US]\n"
                         "                   [--idle-seconds S] [--no-load] [--pendant-pty] [--no-simulator]\n"
                         "                   [--count-allocations] [--unit-rt] [--device-no-push] [--hops]\n"
                         "                   [--input xtest|uinput[:LAYOUT]] [--uinput-standin] [--compare DIR]\n"
                         "                   [--agent-hop xtest|wayland] [--session-user NAME] [--agent-nice N]\n"
                         "                   [--work DIR]\n");
            return false;
        }
    }
    if (o.work.empty()) o.work = "/tmp/zel-latency-" + std::to_string(getpid());
    return o.events > 0;
}

// The unit's LimitRTPRIO, for this process and so for the daemon it starts.
constexpr rlim_t kUnitRealTimeLimit = 20;

// The scheduling modes of a run: niceness only, and with --unit-rt the
// unit's real-time scheduling.
enum class RtGrant { None, Limit, FromOutside };

// Whether this process may set SCHED_RR on its own (CAP_SYS_NICE or a
// real-time limit), tried on a thread of its own.
bool CanSetRoundRobin(std::string* why) {
    bool ok = false;
    int error = 0;
    std::thread probe([&] {
        sched_param sp{};
        sp.sched_priority = 1;
        ok = sched_setscheduler(0, SCHED_RR, &sp) == 0;
        error = errno;
    });
    probe.join();
    if (!ok) *why = std::strerror(error);
    return ok;
}

bool GrantUnitRealTime() {
    rlimit limit{};
    getrlimit(RLIMIT_RTPRIO, &limit);
    rlimit wanted = limit;
    wanted.rlim_cur = kUnitRealTimeLimit;
    if (wanted.rlim_max != RLIM_INFINITY && wanted.rlim_max < kUnitRealTimeLimit) wanted.rlim_max = kUnitRealTimeLimit;
    if (setrlimit(RLIMIT_RTPRIO, &wanted) == 0) {
        std::printf("RLIMIT_RTPRIO %llu, as the unit's LimitRTPRIO: the daemon's time-critical threads take SCHED_RR\n",
                    static_cast<unsigned long long>(kUnitRealTimeLimit));
        return true;
    }
    std::printf("--unit-rt: cannot raise RLIMIT_RTPRIO to %llu (soft %llu, hard %llu: %s)\n",
                static_cast<unsigned long long>(kUnitRealTimeLimit), static_cast<unsigned long long>(limit.rlim_cur),
                static_cast<unsigned long long>(limit.rlim_max), std::strerror(errno));
    return false;
}

// The daemon's time-critical threads and its main thread, and how to switch
// them between the niceness-only scheduling and the unit's SCHED_RR (the
// main thread, normal in the real-time class, 7 below the time-critical ones).
struct DaemonRt {
    RtGrant grant = RtGrant::None;
    std::vector<pid_t> threads;
    int nice = 0;  // their niceness without real-time scheduling
    pid_t mainThread = 0;
    int mainNice = 0;

    // Found once the daemon runs: under the limit those it put under
    // SCHED_RR, else those at the lowest niceness, the time-critical
    // threads' (never the main thread, which has the class's niceness).
    void Find(pid_t pid) {
        threads.clear();
        std::vector<std::pair<pid_t, SchedParams>> all;
        for (const TaskInfo& task : ListTasks(pid)) all.push_back({task.tid, ReadScheduling(task.tid)});
        int lowest = 20;
        for (const auto& [tid, params] : all) {
            if (tid != pid) lowest = std::min(lowest, params.nice);
        }
        for (const auto& [tid, params] : all) {
            if (tid == pid) continue;
            if (grant == RtGrant::Limit ? params.policy == SCHED_RR : params.nice == lowest) threads.push_back(tid);
        }
        // What the daemon sets without the limit for a time-critical thread
        // of its class: the lowest niceness of its threads, -15 (the
        // real-time class's -10 and time-critical's -5) when they are under
        // SCHED_RR already and kept the process's.
        nice = grant == RtGrant::Limit ? -15 : lowest;
        mainThread = pid;
        mainNice = grant == RtGrant::Limit ? -10 : ReadScheduling(pid).nice;
        if (grant == RtGrant::FromOutside) {
            // The bound the daemon puts on its real-time CPU time (PosixThreads).
            const rlimit bound{500000, 1000000};
            prlimit(pid, RLIMIT_RTTIME, &bound, nullptr);
        }
    }
    bool Switch(bool realTime) const {
        bool ok = true;
        for (const pid_t tid : threads) {
            sched_param sp{};
            sp.sched_priority = realTime ? static_cast<int>(kUnitRealTimeLimit) : 0;
            ok = sched_setscheduler(tid, realTime ? SCHED_RR : SCHED_OTHER, &sp) == 0 && ok;
            if (!realTime) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
        }
        if (mainThread != 0) {
            sched_param sp{};
            sp.sched_priority = realTime ? static_cast<int>(kUnitRealTimeLimit) - 7 : 0;
            ok = sched_setscheduler(mainThread, realTime ? SCHED_RR : SCHED_OTHER, &sp) == 0 && ok;
            if (!realTime) setpriority(PRIO_PROCESS, static_cast<id_t>(mainThread), mainNice);
        }
        return ok;
    }
};

std::string MachineLine() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string model = "unknown CPU";
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname u{};
    uname(&u);
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&now));
    return std::string(date) + ", " + model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs, Linux " +
           u.release;
}

// The daemon's two busiest-scheduled threads stand for the driver thread
// (the most favoured) and the main thread; the floor's threads copy them.
void CopyDaemonScheduling(pid_t pid, FloorOptions& floor) {
    std::vector<SchedParams> params;
    for (const TaskInfo& task : ListTasks(pid)) params.push_back(ReadScheduling(task.tid));
    std::sort(params.begin(), params.end(), [](const SchedParams& a, const SchedParams& b) {
        const bool aRt = a.policy != SCHED_OTHER, bRt = b.policy != SCHED_OTHER;
        if (aRt != bRt) return aRt;
        if (a.priority != b.priority) return a.priority > b.priority;
        return a.nice < b.nice;
    });
    if (!params.empty()) floor.reader = params[0];
    if (params.size() > 1) floor.receiver = params[1];
}

struct Series {
    std::vector<std::int64_t> samples;
    std::size_t missing = 0;
    std::size_t mismatched = 0;
    std::size_t observerStalls = 0;
    std::int64_t longestStallNs = 0;
    std::uint64_t allocations = 0;  // the daemon's, with --count-allocations
    std::uint64_t countAsked = 0;   // address-count controls that reached the pendant device
    void Add(const std::vector<std::int64_t>& more) { samples.insert(samples.end(), more.begin(), more.end()); }
    void Add(const EventResult& result, const RecordTap& tap) {
        Add(result.latencies);
        missing += result.missing;
        mismatched += result.mismatched;
        observerStalls += tap.Stalls();
        longestStallNs = std::max(longestStallNs, tap.LongestStallNs());
    }
};

constexpr const char* kFloor = "floor (unix socket)";
constexpr const char* kFloorObserved = "floor seen by observer";

// Rows in the order printed.
constexpr const char* kRows[] = {kFloor,
                                 kFloorObserved,
                                 "floor (pty)",
                                 "floor (tcp loopback)",
                                 "daemon via peer (tcp)",
                                 "daemon via pendant (sock)",
                                 "daemon via pendant (pty)",
                                 "daemon via zel-pendant-sim",
                                 "compared via peer (tcp)",
                                 "compared via pendant (sock)",
                                 "compared via pendant (pty)"};

// The rows of a daemon (the one of --bin or the one of --compare).
bool IsDaemonRow(const std::string& name) { return name.rfind("daemon", 0) == 0 || name.rfind("compared", 0) == 0; }

using Table = std::map<std::string, Series>;

void PrintTable(const char* condition, const Table& table, bool counting) {
    const Percentiles floor = Summarise(table.at(kFloor).samples);
    const Percentiles observed = Summarise(table.at(kFloorObserved).samples);
    std::printf("\n%s\n", condition);
    for (const char* name : kRows) {
        const auto found = table.find(name);
        if (found == table.end()) continue;
        const Series& series = found->second;
        const Percentiles p = Summarise(series.samples);
        std::printf("  %-28s %s\n", name, FormatMicros(p).c_str());
        if (!IsDaemonRow(name)) continue;
        if (series.allocations > 0 || counting) {
            std::printf("  %-28s %.2f (%llu over %zu events)\n", "  heap allocations / event",
                        series.samples.empty() ? 0.0
                                               : static_cast<double>(series.allocations) /
                                                     static_cast<double>(series.samples.size() + series.missing),
                        static_cast<unsigned long long>(series.allocations), series.samples.size() + series.missing);
        }
        if (std::string(name).find(" via p") != std::string::npos) {
            std::printf("  %-28s %.2f (%llu over %zu events)\n", "  count controls asked/event",
                        static_cast<double>(series.countAsked) /
                            static_cast<double>(std::max<std::size_t>(1, series.samples.size() + series.missing)),
                        static_cast<unsigned long long>(series.countAsked), series.samples.size() + series.missing);
        }
        std::printf("  %-28s %s\n", "  / floor", FormatRatios(p, floor).c_str());
        std::printf("  %-28s %s\n", "  / floor seen by observer", FormatRatios(p, observed).c_str());
        // The floor over the same kind of descriptor as the source's.
        const std::string row = name;
        const char* matched = row.find("(tcp)") != std::string::npos   ? "floor (tcp loopback)"
                              : row.find("(pty)") != std::string::npos ? "floor (pty)"
                                                                       : nullptr;
        if (matched != nullptr && table.count(matched) != 0) {
            std::printf("  %-28s %s\n", (std::string("  / ") + matched).c_str(),
                        FormatRatios(p, Summarise(table.at(matched).samples)).c_str());
        }
        if (series.missing != 0 || series.mismatched != 0) {
            std::printf("  %-28s %zu events without a record, %zu records out of step\n", "", series.missing,
                        series.mismatched);
        }
        std::printf("  %-28s observer off its CPU >20 us: %zu times, longest %.1f us\n", "", series.observerStalls,
                    static_cast<double>(series.longestStallNs) / 1e3);
    }
}

// The floor once more, its second thread writing a record line as the sink
// does, timed by the same observer as the daemon.
void ObserveFloor(FloorOptions floor, RecordTap& tap, int observerCpu, Series& pure, Series& seen,
                  HopBreakdown* hops = nullptr) {
    const int sink = tap.OpenWriter();
    floor.transport = FloorTransport::UnixSocket;
    floor.sinkFd = sink;
    tap.Clear();
    tap.Start(observerCpu, static_cast<std::size_t>(floor.events) + 16);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const FloorResult result = RunFloor(floor);
    test::Eventually([&] { return tap.Count() >= result.sentAt.size(); }, std::chrono::seconds(1));
    tap.Stop();
    if (sink >= 0) close(sink);
    pure.Add(result.Latencies());
    if (hops != nullptr) hops->AddFloor(result);
    const std::size_t n = std::min(tap.Count(), result.sentAt.size());
    std::vector<std::int64_t> observed;
    for (std::size_t i = 0; i < n; ++i) observed.push_back(tap.TimeOf(i) - result.sentAt[i]);
    seen.Add(observed);
    seen.missing += result.sentAt.size() - n;
    seen.observerStalls += tap.Stalls();
    seen.longestStallNs = std::max(seen.longestStallNs, tap.LongestStallNs());
}

// --input: the daemon with another input sink and the allocation counter;
// each pendant event waits until the sink's hop stamp shows it written.
int CountSinkAllocations(const Options& o, DaemonOptions daemonOptions, const HopFile& hops) {
    std::string error;
    daemonOptions.input = o.input;
    daemonOptions.preload = o.bin + "/tests/alloc/libzel_alloc_count.so";
    daemonOptions.allocationCounter = o.work + "/allocations";
    if (o.uinputStandIn) {
        daemonOptions.morePreload = o.bin + "/tests/alloc/libzel_uinput_standin.so";
        daemonOptions.environment.push_back("ZEL_UINPUT_STANDIN=" + o.work + "/uinput-events");
        unlink((o.work + "/uinput-events").c_str());
    }
    mkdir((o.work + "/devices").c_str(), 0700);
    PendantDevice pendant;
    if (!pendant.Create(o.work + "/devices", PendantDevice::Kind::Socket, o.devicePush, &error)) {
        std::fprintf(stderr, "zel-latency: %s\n", error.c_str());
        return 1;
    }
    Daemon daemon(daemonOptions);
    if (!daemon.Start(&error) || !pendant.WaitOpened(5000, &error)) {
        std::printf("--input %s: the daemon did not run with this sink here: %s\n", o.input.c_str(), error.c_str());
        return 1;
    }
    if (!daemon.WaitForLog("ZEL init", 1, 5000)) {
        std::printf("--input %s: the pendant link did not come up\n", o.input.c_str());
        return 1;
    }
    for (const std::string& line : daemon.LogLines()) {
        if (line.find("input is not delivered") != std::string::npos) {
            std::printf("--input %s: not measured, the sink is not usable here: %s\n", o.input.c_str(), line.c_str());
            return 1;
        }
    }
    // Every sink stamps its writes (uinput before the write, XTest after the flush).
    const auto send = [&](int i) {
        const std::uint64_t before = hops.Counts()[posix::hops::kInputWritten];
        if (!pendant.SendKey(static_cast<std::uint8_t>(kKeyA | ((i & 1) != 0 ? kRelease : 0)))) return false;
        const std::int64_t deadline = NowNs() + 2'000'000'000;
        while (hops.Counts()[posix::hops::kInputWritten] == before) {
            if (NowNs() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    };
    constexpr int kWarmUp = 64;
    for (int i = 0; i < kWarmUp; ++i) {
        if (!send(i)) {
            std::printf("--input %s: event %d reached no input write\n", o.input.c_str(), i);
            return 1;
        }
    }
    const std::uint64_t before = ReadAllocationCounter(daemonOptions.allocationCounter);
    int sent = 0;
    for (; sent < o.events && send(kWarmUp + sent); ++sent) {
    }
    const std::uint64_t counted = ReadAllocationCounter(daemonOptions.allocationCounter) - before;
    std::printf("--input %s: %.2f heap allocations per pendant key event (%llu over %d events, after %d to warm up)\n",
                o.input.c_str(), sent == 0 ? 0.0 : static_cast<double>(counted) / sent,
                static_cast<unsigned long long>(counted), sent, kWarmUp);
    daemon.Stop();
    pendant.Close();
    return sent == o.events ? 0 : 1;
}

int Run(const Options& o) {
    const CpuPlan cpus = PlanCpus();
    std::printf("zel-latency: %s\n", MachineLine().c_str());
    std::printf("events %d per series in %d rounds, %.0f us apart; observer on CPU %d, work CPUs %s\n", o.events,
                o.rounds, static_cast<double>(o.spacingNs) / 1e3, cpus.observer, DescribeCpus(cpus.work).c_str());
    {
        const char* keeper = "not raised";
        std::thread probe([&] { keeper = RaiseScheduleKeeper(); });
        probe.join();
        std::printf("senders (key sources and the floor's): %s\n", keeper);
    }

    if (!o.agentHop.empty()) {
        AgentHopOptions hop;
        hop.bin = o.bin;
        hop.backend = o.agentHop;
        hop.sessionUser = o.sessionUser;
        hop.agentNice = o.agentNice;
        hop.work = o.work;
        hop.events = o.events;
        hop.rounds = o.rounds;
        hop.spacingNs = o.spacingNs;
        hop.load = o.load;
        hop.countAllocations = o.countAllocations;
        hop.cpus = cpus;
        return RunAgentHop(hop);
    }
    RecordTap tap;
    std::string error;
    mkdir(o.work.c_str(), 0700);
    if (!tap.Open(o.work + "/records", &error)) {
        std::fprintf(stderr, "zel-latency: %s\n", error.c_str());
        return 1;
    }
    DaemonOptions daemonOptions;
    daemonOptions.binary = o.bin + "/app/posix/zelservice";
    daemonOptions.workDir = o.work;
    daemonOptions.recordPath = o.work + "/records";
    daemonOptions.port = test::FreeLoopbackPort();
    daemonOptions.cpus = cpus.work;
    if (o.countAllocations) {
        daemonOptions.preload = o.bin + "/tests/alloc/libzel_alloc_count.so";
        daemonOptions.allocationCounter = o.work + "/allocations";
    }
    const auto allocations = [&] { return ReadAllocationCounter(daemonOptions.allocationCounter); };
    HopFile hopFile;
    if (o.hops || !o.input.empty()) {
        daemonOptions.hopStamps = o.work + "/hops";
        if (!hopFile.Open(daemonOptions.hopStamps, &error)) {
            std::fprintf(stderr, "zel-latency: %s\n", error.c_str());
            return 1;
        }
    }
    if (!o.input.empty()) return CountSinkAllocations(o, daemonOptions, hopFile);
    mkdir((o.work + "/devices").c_str(), 0700);
    PendantDevice pendant;
    if (!pendant.Create(o.work + "/devices", o.pendantPty ? PendantDevice::Kind::Pty : PendantDevice::Kind::Socket,
                        o.devicePush, &error)) {
        std::fprintf(stderr, "zel-latency: %s\n", error.c_str());
        return 1;
    }
    DaemonRt rt;
    if (o.unitRealTime) {
        std::string why;
        if (GrantUnitRealTime()) {
            rt.grant = RtGrant::Limit;
        } else if (CanSetRoundRobin(&why)) {
            rt.grant = RtGrant::FromOutside;
            std::printf(
                "--unit-rt: CAP_SYS_NICE: the harness sets the daemon's time-critical threads to SCHED_RR "
                "%llu itself, as the daemon does under the unit's limit\n",
                static_cast<unsigned long long>(kUnitRealTimeLimit));
        } else {
            std::printf(
                "--unit-rt: SCHED_RR REFUSED on this machine (no RLIMIT_RTPRIO can be granted and "
                "sched_setscheduler(SCHED_RR) fails: %s): the real-time series are NOT measured, "
                "only niceness-only\n",
                why.c_str());
        }
    }
    Daemon daemon(daemonOptions);
    if (!daemon.Start(&error) || !pendant.WaitOpened(5000, &error)) {
        std::fprintf(stderr, "zel-latency: %s\n", error.c_str());
        return 1;
    }
    if (rt.grant != RtGrant::None) {
        rt.Find(daemon.Pid());
        for (const TaskInfo& task : ListTasks(daemon.Pid())) {
            const bool chosen = std::find(rt.threads.begin(), rt.threads.end(), task.tid) != rt.threads.end();
            std::printf("  daemon thread %d (%s): %s%s\n", task.tid, task.name.c_str(),
                        DescribeScheduling(ReadScheduling(task.tid)).c_str(), chosen ? ", time-critical" : "");
        }
        std::printf(
            "--unit-rt: %zu time-critical threads of the daemon switched between SCHED_OTHER nice %d "
            "and SCHED_RR %llu\n",
            rt.threads.size(), rt.nice, static_cast<unsigned long long>(kUnitRealTimeLimit));
        if (rt.threads.empty() || !rt.Switch(false)) {
            std::printf("--unit-rt: the daemon's threads could not be switched: real-time series NOT measured\n");
            rt.grant = RtGrant::None;
        }
    }

    FloorOptions floor;
    floor.cpus = cpus.work;
    floor.spacingNs = o.spacingNs;
    floor.events = std::max(1, o.events / o.rounds);
    CopyDaemonScheduling(daemon.Pid(), floor);
    std::printf("daemon pid %d; floor threads scheduled as the daemon's: reader %s, receiver %s\n", daemon.Pid(),
                DescribeScheduling(floor.reader).c_str(), DescribeScheduling(floor.receiver).c_str());

    PeerConnection peer;
    if (!peer.Connect(daemonOptions.port, &error) || !daemon.WaitForLog("connected to", 1, 5000)) {
        std::fprintf(stderr, "zel-latency: the peer could not connect: %s\n", error.c_str());
        return 1;
    }

    // --compare: the second daemon, with a work folder, devices and port of
    // its own, writing its records into the same FIFO.
    struct Compared {
        std::unique_ptr<Daemon> daemon;
        PendantDevice pendant;
        PeerConnection peer;
        DaemonRt rt;
    };
    std::unique_ptr<Compared> compared;
    if (!o.compare.empty()) {
        compared = std::make_unique<Compared>();
        DaemonOptions options = daemonOptions;
        options.binary = o.compare + "/app/posix/zelservice";
        options.workDir = o.work + "/compared";
        options.port = test::FreeLoopbackPort();
        options.preload.clear();
        options.allocationCounter.clear();
        options.hopStamps.clear();
        mkdir(options.workDir.c_str(), 0700);
        mkdir((options.workDir + "/devices").c_str(), 0700);
        compared->daemon = std::make_unique<Daemon>(options);
        if (!compared->pendant.Create(options.workDir + "/devices",
                                      o.pendantPty ? PendantDevice::Kind::Pty : PendantDevice::Kind::Socket,
                                      o.devicePush, &error) ||
            !compared->daemon->Start(&error) || !compared->pendant.WaitOpened(5000, &error) ||
            !compared->peer.Connect(options.port, &error) || !compared->daemon->WaitForLog("connected to", 1, 5000)) {
            std::fprintf(stderr, "zel-latency: --compare %s: %s\n", o.compare.c_str(), error.c_str());
            return 1;
        }
        compared->rt.grant = rt.grant;
        if (rt.grant != RtGrant::None) {
            compared->rt.Find(compared->daemon->Pid());
            if (compared->rt.threads.empty() || !compared->rt.Switch(false)) {
                std::printf(
                    "--compare: the compared daemon's threads could not be switched: real-time series NOT "
                    "measured\n");
                rt.grant = RtGrant::None;
            }
        }
        std::printf("--compare: daemon pid %d from %s, rows \"compared via ...\"\n", compared->daemon->Pid(),
                    o.compare.c_str());
    }

    EventRun run;
    run.events = floor.events;
    run.spacingNs = o.spacingNs;
    run.senderCpus = cpus.work;
    run.observerCpu = cpus.observer;
    const SendEvent sendPeer = KeyAThrough(peer);
    const SendEvent sendPendant = KeyAThrough(pendant);
    const char* pendantRow = o.pendantPty ? "daemon via pendant (pty)" : "daemon via pendant (sock)";

    std::vector<std::pair<const char*, bool>> conditions = {{"idle", false}};
    if (o.load) conditions.push_back({"other cores loaded", true});
    // Niceness only, and with --unit-rt the unit's SCHED_RR, round by round
    // in turn so that both meet the same moments of a shared machine.
    std::vector<bool> modes = {false};
    if (rt.grant != RtGrant::None) modes.push_back(true);
    const auto modeName = [&](bool realTime) {
        return std::string(realTime ? ", SCHED_RR as the unit grants" : modes.size() > 1 ? ", niceness only" : "");
    };
    for (const auto& [condition, loaded] : conditions) {
        std::map<bool, Table> tables;
        std::map<bool, HopBreakdown> pendantHops;
        std::map<bool, HopBreakdown> floorHops;
        std::map<bool, std::string> floorScheduling;
        std::unique_ptr<Loader> loader;
        if (loaded) loader = std::make_unique<Loader>(cpus.work);
        for (int round = 0; round < o.rounds; ++round) {
            for (const bool realTime : modes) {
                if (rt.grant != RtGrant::None) {
                    rt.Switch(realTime);
                    CopyDaemonScheduling(daemon.Pid(), floor);
                    floorScheduling[realTime] = "reader " + DescribeScheduling(floor.reader) + ", receiver " +
                                                DescribeScheduling(floor.receiver);
                }
                Table& table = tables[realTime];
                ObserveFloor(floor, tap, cpus.observer, table[kFloor], table[kFloorObserved],
                             o.hops ? &floorHops[realTime] : nullptr);
                for (const FloorTransport transport : {FloorTransport::Pty, FloorTransport::Tcp}) {
                    floor.transport = transport;
                    floor.sinkFd = -1;
                    table[std::string("floor (") + FloorTransportName(transport) + ")"].Add(
                        RunFloor(floor).Latencies());
                }
                const auto measureFirst = [&] {
                    std::uint64_t before = allocations();
                    const std::uint64_t peerAskedBefore = pendant.CountAsked();
                    const EventResult result = RunEvents(run, tap, sendPeer);
                    table["daemon via peer (tcp)"].Add(result, tap);
                    table["daemon via peer (tcp)"].countAsked += pendant.CountAsked() - peerAskedBefore;
                    table["daemon via peer (tcp)"].allocations += allocations() - before;
                    before = allocations();
                    if (!result.error.empty()) std::printf("  round %d, peer: %s\n", round, result.error.c_str());
                    const std::uint64_t askedBefore = pendant.CountAsked();
                    const auto stampsBefore = hopFile.Counts();
                    const EventResult fromPendant = RunEvents(run, tap, sendPendant);
                    if (o.hops) pendantHops[realTime].Add(hopFile, stampsBefore, fromPendant);
                    table[pendantRow].Add(fromPendant, tap);
                    table[pendantRow].allocations += allocations() - before;
                    table[pendantRow].countAsked += pendant.CountAsked() - askedBefore;
                    if (!fromPendant.error.empty()) {
                        std::printf("  round %d, pendant: %s\n", round, fromPendant.error.c_str());
                    }
                };
                const auto measureCompared = [&] {
                    if (rt.grant != RtGrant::None) compared->rt.Switch(realTime);
                    const EventResult viaPeer = RunEvents(run, tap, KeyAThrough(compared->peer));
                    table["compared via peer (tcp)"].Add(viaPeer, tap);
                    const std::uint64_t askedBefore = compared->pendant.CountAsked();
                    const EventResult viaPendant = RunEvents(run, tap, KeyAThrough(compared->pendant));
                    Series& row = table[o.pendantPty ? "compared via pendant (pty)" : "compared via pendant (sock)"];
                    row.Add(viaPendant, tap);
                    row.countAsked += compared->pendant.CountAsked() - askedBefore;
                    for (const std::string& why : {viaPeer.error, viaPendant.error}) {
                        if (!why.empty()) std::printf("  round %d, compared: %s\n", round, why.c_str());
                    }
                    if (rt.grant != RtGrant::None) compared->rt.Switch(false);
                };
                // In turn first and second, so that neither always meets
                // the moment after the floor.
                if (!compared) {
                    measureFirst();
                } else if (round % 2 == 0) {
                    measureFirst();
                    measureCompared();
                } else {
                    measureCompared();
                    measureFirst();
                }
            }
        }
        loader.reset();
        if (rt.grant != RtGrant::None) rt.Switch(false);
        for (const bool realTime : modes) {
            const std::string title = condition + modeName(realTime);
            PrintTable(title.c_str(), tables[realTime], o.countAllocations);
            if (!floorScheduling[realTime].empty()) {
                std::printf("  floor threads scheduled as the daemon's: %s\n", floorScheduling[realTime].c_str());
            }
            if (o.hops) {
                floorHops[realTime].Print((title + ", floor (unix socket)").c_str());
                pendantHops[realTime].Print((title + ", daemon via pendant").c_str());
            }
        }
        std::fflush(stdout);
    }

    if (compared) {
        compared->peer.Close();
        compared->daemon->Stop();
        compared->pendant.Close();
    }
    peer.Close();
    if (o.idleSeconds > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const ProcessSample before = SampleProcess(daemon.Pid());
        std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
        const ProcessSample after = SampleProcess(daemon.Pid());
        std::printf(
            "\nidle for %d s: CPU %.3f s (%.4f%%), %.2f wake-ups/s over %zu threads, RSS %llu kB (peak %llu kB), "
            "%zu descriptors\n",
            o.idleSeconds, after.cpuSeconds - before.cpuSeconds,
            100.0 * (after.cpuSeconds - before.cpuSeconds) / o.idleSeconds,
            static_cast<double>(after.contextSwitches - before.contextSwitches) / o.idleSeconds, after.threads,
            static_cast<unsigned long long>(after.rssKb), static_cast<unsigned long long>(after.peakRssKb),
            after.descriptors);
    }
    daemon.Stop();
    pendant.Close();

    // The same key road with zel-pendant-sim as the driver, driven through
    // its command input: one wake-up more (the simulator's) than above.
    if (o.withSimulator) {
        const std::string simDevices = o.work + "/sim-devices";
        mkdir(simDevices.c_str(), 0700);
        SimulatorPendant simulator;
        DaemonOptions simDaemonOptions = daemonOptions;
        simDaemonOptions.devicesDir = simDevices;
        simDaemonOptions.port = test::FreeLoopbackPort();
        Daemon simDaemon(simDaemonOptions);
        if (!simulator.Start(o.bin + "/tools/zel-pendant-sim/zel-pendant-sim", simDevices, cpus.work, o.devicePush,
                             &error) ||
            !simDaemon.Start(&error) || !simDaemon.WaitForLog("ZEL init", 1, 5000)) {
            std::fprintf(stderr, "zel-latency: zel-pendant-sim run: %s\n", error.c_str());
            return 1;
        }
        Table table;
        const SendEvent sendSimulator = KeyAThrough(simulator);
        for (int round = 0; round < o.rounds; ++round) {
            ObserveFloor(floor, tap, cpus.observer, table[kFloor], table[kFloorObserved]);
            table["daemon via zel-pendant-sim"].Add(RunEvents(run, tap, sendSimulator), tap);
        }
        PrintTable("idle, zel-pendant-sim as the driver (from its command input)", table, o.countAllocations);
        simDaemon.Stop();
        simulator.Stop();
    }
    return 0;
}

}  // namespace
}  // namespace zel::bench

int main(int argc, char** argv) {
    zel::bench::Options options;
    if (!zel::bench::ParseOptions(argc, argv, options)) return 2;
    return zel::bench::Run(options);
}
