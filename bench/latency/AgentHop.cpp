#include "bench/latency/AgentHop.h"

#include <cstdio>

#if ZEL_LATENCY_XVFB
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "bench/latency/AgentProcess.h"
#include "bench/latency/Daemon.h"
#include "bench/latency/Hops.h"
#include "bench/latency/KeySources.h"
#include "bench/latency/Stats.h"
#include "tests/desktop/XvfbServer.h"
#include "tests/support/Files.h"
#include "tests/support/Loopback.h"
#include "tests/support/Wait.h"
#endif

namespace zel::bench {

#if ZEL_LATENCY_XVFB
namespace {

using posix::hops::kAgentReceived;
using posix::hops::kAgentSent;
using posix::hops::kFrameRead;
using posix::hops::kInputWritten;

constexpr std::uint8_t kKeyA = 63;  // pendant code of 'a': one record per press and per release
constexpr std::uint8_t kRelease = 0x80;
constexpr int kWarmUpEvents = 64;

// One way a key takes: its daemon, pendant device and display server, and
// with an agent, the agent; what it measured under the present condition.
struct Path {
    const char* name = "";
    bool throughAgent = false;
    test::XvfbServer server;   // xtest: each path's X server
    test::Process compositor;  // wayland: sway, as the desktop user
    std::string work;
    PendantDevice pendant;
    HopFile daemonHops;
    HopFile agentHops;
    std::unique_ptr<Daemon> daemon;
    std::unique_ptr<AgentProcess> agent;
    std::string daemonCounter;
    std::string agentCounter;

    HopBreakdown hops;
    std::vector<double> roundP50;
    std::uint64_t daemonAllocations = 0;
    std::uint64_t agentAllocations = 0;
    std::size_t events = 0;
    bool incomplete = false;  // some series had events without their stamps

    // The stamps of the write into the display server: the agent's or the daemon's.
    const HopFile& Written() const { return throughAgent ? agentHops : daemonHops; }
    void Clear() {
        hops = HopBreakdown();
        roundP50.clear();
        daemonAllocations = agentAllocations = 0;
        events = 0;
    }
    void Stop() {
        if (agent) agent->Stop();
        if (daemon) daemon->Stop();
        pendant.Close();
        server.Stop();
        compositor.Stop();
    }
};

bool Fail(const std::string& what) {
    std::printf("--agent-hop: %s\n", what.c_str());
    return false;
}

bool Wayland(const AgentHopOptions& o) { return o.backend == "wayland"; }

// sway headless as the desktop user, its runtime folder in `runtime`; the
// name of its Wayland socket, empty when none came within 10 s.
std::string StartSway(const SessionUser& user, const std::string& work, const std::string& runtime,
                      const cpu_set_t& cpus, test::Process& sway) {
    test::WriteFile(work + "/sway.cfg", "output HEADLESS-1 resolution 800x600\n");
    std::vector<std::string> args = SessionUserCommand(user, runtime);
    args.insert(args.end(), {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "sway", "-c",
                             work + "/sway.cfg"});
    if (!sway.Start({.args = args,
                     .output = test::Stream::File(work + "/sway.log"),
                     .error = test::Stream::File(work + "/sway.err"),
                     .cpus = cpus})) {
        return "";
    }
    std::string socket;
    test::Eventually(
        [&] {
            std::error_code ignored;
            for (const auto& entry : std::filesystem::directory_iterator(runtime, ignored)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) socket = name;
            }
            return !socket.empty() || !sway.Running();
        },
        std::chrono::seconds(10));
    return socket;
}

// Starts the path's display server, daemon and (for the agent's path) agent.
bool StartPath(const AgentHopOptions& o, const SessionUser& user, Path& path) {
    std::string error;
    // Open to read: the desktop user's agent reaches the socket and the settings here.
    mkdir(path.work.c_str(), 0755);
    chmod(path.work.c_str(), 0755);
    mkdir((path.work + "/devices").c_str(), 0700);
    if (!path.daemonHops.Open(path.work + "/daemon-hops", &error)) return Fail(error);
    if (!path.pendant.Create(path.work + "/devices", PendantDevice::Kind::Socket, true, &error)) return Fail(error);
    DaemonOptions daemon;
    daemon.binary = o.bin + "/app/posix/zelservice";
    daemon.workDir = path.work;
    daemon.port = test::FreeLoopbackPort();
    daemon.cpus = o.cpus.work;
    daemon.hopStamps = path.work + "/daemon-hops";
    std::vector<std::string> session;  // the variables that lead a client to the display server
    const std::string agentWork = path.work + "/agent";
    const std::string runtime = agentWork + "/run";
    if (!Wayland(o)) {
        if (!path.server.Start(&error)) return Fail(std::string(path.name) + ": " + error);
        session = {"DISPLAY=" + path.server.Display()};
        daemon.input = "xtest";
        daemon.environment = session;
    } else if (path.throughAgent) {
        mkdir(agentWork.c_str(), 0755);
        mkdir(runtime.c_str(), 0700);
        if (chown(agentWork.c_str(), user.uid, user.gid) != 0 || chown(runtime.c_str(), user.uid, user.gid) != 0) {
            return Fail("cannot hand " + agentWork + " to user " + user.name + ": " + std::strerror(errno));
        }
        const std::string socket = StartSway(user, path.work, runtime, o.cpus.work, path.compositor);
        if (socket.empty()) {
            return Fail("sway (as user " + user.name + ") made no Wayland socket; its log is in " + path.work +
                        "/sway.err");
        }
        session = {"WAYLAND_DISPLAY=" + socket};
        daemon.input = "record:/dev/null";  // the agent types
    } else {
        // The daemon's own input on a Wayland desktop: uinput, here into
        // the device's stand-in (a file), since there may be no /dev/uinput.
        daemon.input = "uinput:us";
        daemon.morePreload = o.bin + "/tests/alloc/libzel_uinput_standin.so";
        daemon.environment = {"ZEL_UINPUT_STANDIN=" + path.work + "/uinput-events"};
        unlink((path.work + "/uinput-events").c_str());
    }
    const std::string preload = o.bin + "/tests/alloc/libzel_alloc_count.so";
    if (o.countAllocations) {
        daemon.preload = preload;
        daemon.allocationCounter = path.daemonCounter = path.work + "/daemon-allocations";
    }
    const std::string socket = path.work + "/agent.sock";
    if (path.throughAgent) daemon.extraArgs = {"--agent-socket", socket, "--agent-user", user.name};
    path.daemon = std::make_unique<Daemon>(daemon);
    if (!path.daemon->Start(&error) || !path.pendant.WaitOpened(5000, &error)) {
        return Fail(std::string(path.name) + ": " + error);
    }
    if (!path.daemon->WaitForLog("ZEL init", 1, 5000)) {
        return Fail(std::string(path.name) + ": the pendant link did not come up");
    }
    if (!path.throughAgent) return true;

    mkdir(agentWork.c_str(), 0700);
    const std::string agentHops = agentWork + "/agent-hops";
    if (!path.agentHops.Open(agentHops, &error)) return Fail(error);
    AgentOptions agent;
    agent.binary = daemon.binary;
    agent.workDir = agentWork;
    agent.socketPath = socket;
    agent.settings = path.work + "/zelservice.reg";
    agent.backend = o.backend;
    agent.cpus = o.cpus.work;
    agent.environment = session;
    agent.hopStamps = agentHops;
    if (Wayland(o)) {
        agent.runtimeDir = runtime;
        agent.runAs = SessionUserCommand(user, runtime);
        if (chown(agentHops.c_str(), user.uid, user.gid) != 0)
            return Fail("cannot hand " + agentHops + " to " + user.name);
    }
    if (o.countAllocations) {
        agent.preload = preload;
        agent.allocationCounter = path.agentCounter = agentWork + "/agent-allocations";
    }
    path.agent = std::make_unique<AgentProcess>(agent);
    if (!path.agent->Start(&error)) return Fail(error);
    // Keys go to the agent once the main thread has taken it in.
    if (!path.daemon->WaitForLog("session agent connected", 1, 5000)) {
        return Fail("the daemon did not take the session agent in");
    }
    return true;
}

// Key events one at a time, each waited for until it was written into the
// display server: the path works, and its first-time costs are behind it.
bool WarmUp(Path& path) {
    for (int i = 0; i < kWarmUpEvents; ++i) {
        const std::uint64_t before = path.Written().Counts()[kInputWritten];
        if (!path.pendant.SendKey(static_cast<std::uint8_t>(kKeyA | ((i & 1) != 0 ? kRelease : 0)))) {
            return Fail(std::string(path.name) + ": the pendant device could not send");
        }
        if (!test::Eventually([&] { return path.Written().Counts()[kInputWritten] > before; },
                              std::chrono::seconds(5))) {
            std::string log;
            for (const auto& line : path.agent ? path.agent->LogLines() : path.daemon->LogLines())
                log += "  " + line + "\n";
            return Fail(std::string(path.name) + ": key event " + std::to_string(i) +
                        " was never written into the display server; the log:\n" + log);
        }
    }
    return true;
}

std::uint64_t Allocations(const std::string& counter) { return counter.empty() ? 0 : ReadAllocationCounter(counter); }

// One series on a path: the schedule's events, then their stamps matched.
bool MeasureSeries(const EventRun& run, Path& path, int round) {
    const HopCounts daemonBefore = path.daemonHops.Counts();
    const HopCounts agentBefore = path.agentHops.Counts();
    const std::uint64_t daemonAllocations = Allocations(path.daemonCounter);
    const std::uint64_t agentAllocations = Allocations(path.agentCounter);
    const std::uint64_t writtenBefore = path.Written().Counts()[kInputWritten];
    const auto events = static_cast<std::uint64_t>(run.events);
    bool failed = false;
    const std::vector<std::int64_t> sentAt = SendOnSchedule(
        run,
        [&path](int, bool release) {
            return path.pendant.SendKey(static_cast<std::uint8_t>(kKeyA | (release ? kRelease : 0)));
        },
        &failed);
    if (failed) return Fail(std::string(path.name) + ": the pendant device could not send");
    // All of them, however late (an agent starved of CPU falls behind):
    // the next series must not meet this one's stamps.
    const bool all = test::Eventually([&] { return path.Written().Counts()[kInputWritten] >= writtenBefore + events; },
                                      std::chrono::seconds(30));
    path.daemonAllocations += Allocations(path.daemonCounter) - daemonAllocations;
    path.agentAllocations += Allocations(path.agentCounter) - agentAllocations;
    path.events += sentAt.size();

    const HopCounts daemonAfter = path.daemonHops.Counts();
    std::vector<const char*> names = {"device write -> driver read", "driver read -> post to main"};
    std::vector<std::vector<std::int64_t>> points = {
        sentAt, StampTimes(path.daemonHops, kFrameRead, daemonBefore[kFrameRead], daemonAfter[kFrameRead]),
        KeyPostTimes(path.daemonHops, daemonBefore[posix::hops::kPosted], daemonAfter[posix::hops::kPosted],
                     sentAt.size())};
    if (path.throughAgent) {
        const HopCounts agentAfter = path.agentHops.Counts();
        names.insert(names.end(), {"post -> sent to the agent", "sent -> agent received", "agent received -> written"});
        points.push_back(StampTimes(path.daemonHops, kAgentSent, daemonBefore[kAgentSent], daemonAfter[kAgentSent]));
        points.push_back(
            StampTimes(path.agentHops, kAgentReceived, agentBefore[kAgentReceived], agentAfter[kAgentReceived]));
        points.push_back(
            StampTimes(path.agentHops, kInputWritten, agentBefore[kInputWritten], agentAfter[kInputWritten]));
    } else {
        names.push_back("post -> input written");
        points.push_back(
            StampTimes(path.daemonHops, kInputWritten, daemonBefore[kInputWritten], daemonAfter[kInputWritten]));
    }
    HopBreakdown thisRound;
    thisRound.AddChain(names, points);
    path.hops.AddChain(names, points);
    path.roundP50.push_back(Summarise(thisRound.Totals()).p50);
    if (!all || thisRound.Unmatched() != 0) {
        std::printf("  round %d, %s: %zu of %zu events not matched to their stamps%s\n", round, path.name,
                    thisRound.Unmatched(), sentAt.size(), all ? "" : " (not all were written within 30 s)");
        path.incomplete = true;
    }
    return all;
}

void PrintCondition(const char* condition, const Path& direct, const Path& agent, bool counting) {
    const Percentiles d = Summarise(direct.hops.Totals());
    const Percentiles a = Summarise(agent.hops.Totals());
    std::printf("\n%s: key (device write) to the record written into the display server\n", condition);
    std::printf("  %-34s %s\n", direct.name, FormatMicros(d).c_str());
    std::printf("  %-34s %s\n", agent.name, FormatMicros(a).c_str());
    std::printf("  %-34s %s\n", "  agent / direct", FormatRatios(a, d).c_str());
    std::printf("  %-34s", "  p50 per round, direct / agent");
    for (std::size_t r = 0; r < direct.roundP50.size() && r < agent.roundP50.size(); ++r) {
        std::printf("%s %.1f / %.1f us (x%.2f)", r == 0 ? "" : ";", direct.roundP50[r] / 1e3, agent.roundP50[r] / 1e3,
                    direct.roundP50[r] > 0 ? agent.roundP50[r] / direct.roundP50[r] : 0.0);
    }
    std::printf("\n");
    if (counting) {
        const auto perEvent = [](std::uint64_t count, std::size_t events) {
            return events == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(events);
        };
        std::printf(
            "  %-34s direct: daemon %.2f (%llu over %zu); agent path: daemon %.2f (%llu), agent %.2f (%llu)\n",
            "  heap allocations / key event", perEvent(direct.daemonAllocations, direct.events),
            static_cast<unsigned long long>(direct.daemonAllocations), direct.events,
            perEvent(agent.daemonAllocations, agent.events), static_cast<unsigned long long>(agent.daemonAllocations),
            perEvent(agent.agentAllocations, agent.events), static_cast<unsigned long long>(agent.agentAllocations));
    }
    direct.hops.Print((std::string(condition) + ", " + direct.name).c_str());
    agent.hops.Print((std::string(condition) + ", " + agent.name).c_str());
}

void PrintScheduling(const char* what, pid_t pid) {
    if (pid <= 0) return;
    std::printf("  %s pid %d:", what, pid);
    for (const TaskInfo& task : ListTasks(pid)) {
        std::printf(" %s (%s);", task.name.c_str(), DescribeScheduling(ReadScheduling(task.tid)).c_str());
    }
    std::printf("\n");
}

}  // namespace

int RunAgentHop(const AgentHopOptions& o) {
    SessionUser user{CurrentUserName(), getuid(), getgid(), ""};
    if (o.backend == "xtest") {
        if (!test::ProgramOnPath("Xvfb")) {
            std::printf("--agent-hop xtest: not measured: Xvfb is not on PATH (install xvfb)\n");
            return 1;
        }
    } else if (o.backend == "wayland") {
        for (const char* program : {"sway", "setpriv"}) {
            if (!test::ProgramOnPath(program)) {
                std::printf("--agent-hop wayland: not measured: %s is not on PATH (install sway and util-linux)\n",
                            program);
                return 1;
            }
        }
        if (!LookUpUser(o.sessionUser, &user) || user.uid == 0) {
            std::printf(
                "--agent-hop wayland: not measured: sway runs as a desktop user other than root, and there "
                "is no user \"%s\" (make one with useradd -m %s, or name one with --session-user)\n",
                o.sessionUser.c_str(), o.sessionUser.c_str());
            return 1;
        }
        if (geteuid() != 0) {
            std::printf("--agent-hop wayland: not measured: run it as root (it starts sway as user %s)\n",
                        user.name.c_str());
            return 1;
        }
    } else {
        std::printf(
            "--agent-hop %s: not measured: the agent's hop is measured with xtest (into Xvfb) or wayland "
            "(into headless sway)\n",
            o.backend.c_str());
        return 1;
    }
    mkdir(o.work.c_str(), 0755);
    chmod(o.work.c_str(), 0755);
    Path direct;
    direct.name = Wayland(o) ? "direct: the daemon's own uinput" : "direct: the daemon's own xtest";
    direct.work = o.work + "/direct";
    Path agent;
    agent.name = Wayland(o) ? "through the session agent, wayland" : "through the session agent, xtest";
    agent.throughAgent = true;
    agent.work = o.work + "/agent";
    const bool started = StartPath(o, user, direct) && StartPath(o, user, agent) && WarmUp(direct) && WarmUp(agent);
    if (!started) {
        agent.Stop();
        direct.Stop();
        return 1;
    }
    if (Wayland(o)) {
        std::printf(
            "--agent-hop wayland: the agent in headless sway as user %s; the direct path the daemon's uinput "
            "into the uinput stand-in (a file: the compositor's read of a real device is not in it); ",
            user.name.c_str());
    } else {
        std::printf("--agent-hop xtest: each path its own Xvfb (%s, %s), daemon and pendant device; ",
                    direct.server.Display().c_str(), agent.server.Display().c_str());
    }
    std::printf("%d events per path and condition in %d rounds, %.0f us apart, the paths in turn first\n", o.events,
                o.rounds, static_cast<double>(o.spacingNs) / 1e3);
    PrintScheduling("direct daemon", direct.daemon->Pid());
    PrintScheduling("agent's daemon", agent.daemon->Pid());
    if (o.agentNice != 0) {
        // What the daemon (root) could do to an agent it takes in.
        for (const TaskInfo& task : ListTasks(agent.agent->Pid())) {
            if (setpriority(PRIO_PROCESS, static_cast<id_t>(task.tid), o.agentNice) != 0) {
                std::printf("--agent-nice %d: refused (%s): the agent keeps its niceness\n", o.agentNice,
                            std::strerror(errno));
                break;
            }
        }
    }
    PrintScheduling("agent", agent.agent->Pid());

    EventRun run;
    run.events = std::max(1, o.events / o.rounds);
    run.spacingNs = o.spacingNs;
    run.senderCpus = o.cpus.work;
    std::vector<std::pair<const char*, bool>> conditions = {{"idle", false}};
    if (o.load) conditions.push_back({"other cores loaded", true});
    bool ok = true;
    for (const auto& [condition, loaded] : conditions) {
        direct.Clear();
        agent.Clear();
        std::unique_ptr<Loader> loader;
        if (loaded) loader = std::make_unique<Loader>(o.cpus.work);
        for (int round = 0; round < o.rounds && ok; ++round) {
            Path& first = round % 2 == 0 ? direct : agent;
            Path& second = round % 2 == 0 ? agent : direct;
            ok = MeasureSeries(run, first, round) && MeasureSeries(run, second, round);
        }
        loader.reset();
        PrintCondition(condition, direct, agent, o.countAllocations);
        std::fflush(stdout);
        if (!ok) break;
    }
    agent.Stop();
    direct.Stop();
    return ok && !direct.incomplete && !agent.incomplete ? 0 : 1;
}

#else  // built without X11: no Xvfb client

int RunAgentHop(const AgentHopOptions& o) {
    std::printf("--agent-hop %s: not measured: zel-latency was built without X11 (libx11-dev)\n", o.backend.c_str());
    return 1;
}

#endif

}  // namespace zel::bench
