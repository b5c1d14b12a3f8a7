// The service's side of the input agent on the sim platform: the choice, the
// start in the console session, following session changes, restarts with
// back-off, dropped keys, foreign pipe clients and the stop.
#include "service/InputAgent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Messages.h"
#include "common/Params.h"
#include "platform/sim/SimAgentHost.h"
#include "platform/sim/SimPlatform.h"
#include "resources/EventCatalogue.h"
#include "service/ZelService.h"

namespace zel {
namespace {

using Lines = std::vector<std::string>;

// Polls in real time: the service's threads are real threads.
template <class Condition>
bool Eventually(Condition condition) {
    for (int i = 0; i < 10000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// The agent logic driven on the test thread, which stands for the main thread.
class AgentFixture : public ::testing::Test {
protected:
    AgentFixture() {
        RegisterServiceMessages(sim.queue);
        Message msg;
        sim.queue.PeekMessage(msg, kPmNoRemove);
        mainThread = sim.kernel.CurrentThreadId();
        agents.SetSessions(0, 1);
    }

    bool Begin() { return agent.Begin(mainThread); }
    // Hands the queued notices to the agent logic, as the main loop does.
    void Pump() {
        Message msg;
        while (sim.queue.PeekMessage(msg, kPmRemove)) {
            if (agent.IsNotice(msg)) agent.OnNotice(msg);
        }
    }
    // Lets the back-off pass on the virtual clock and fires the timer.
    void RestartAfterBackoff() {
        sim.kernel.AdvanceMs(BackoffArmedMs());
        agent.OnRestartTimer();
        Pump();
    }
    std::int64_t BackoffArmedMs() const {
        const std::int64_t due = sim.kernel.TimerDueTime(agent.RestartTimer());
        return due < 0 ? -1 : (due - sim.kernel.Now()) / sim::kTicksPerMs;
    }
    Lines Events() const {
        Lines out;
        for (const auto& entry : sim.eventLog.Entries()) {
            if (entry.id != kEventAgentStarted && entry.id != kEventAgentEnded) continue;
            out.push_back(std::string(entry.id == kEventAgentStarted ? "started " : "ended ") +
                          (entry.strings.size() > 1 ? entry.strings[1] : "?"));
        }
        return out;
    }

    sim::SimPlatform sim;
    sim::SimAgentHost agents{sim.kernel};
    CInputAgent agent{sim.platform, &agents};
    ThreadId mainThread = 0;
};

struct ChoiceCase {
    const char* name;
    int setting;  // -1: absent
    std::uint32_t serviceSession;
    std::uint32_t consoleSession;
    bool agent;
};

class AgentChoice : public AgentFixture, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(AgentChoice, FollowsTheSettingAndTheSessions) {
    const ChoiceCase& c = GetParam();
    if (c.setting >= 0) sim.settings.SetDword(kParameterKeyPath, "InputAgent", static_cast<std::uint32_t>(c.setting));
    agents.SetSessions(c.serviceSession, c.consoleSession);
    EXPECT_EQ(Begin(), c.agent);
    EXPECT_EQ(agent.Active(), c.agent);
    Pump();
    EXPECT_EQ(agents.Starts().size(), c.agent ? 1u : 0u);
    if (c.agent) {
        EXPECT_EQ(agents.Starts()[0].sessionId, c.consoleSession);
    }
}

INSTANTIATE_TEST_SUITE_P(Agent, AgentChoice,
                         ::testing::Values(ChoiceCase{"AbsentSameSession", -1, 1, 1, false},
                                           ChoiceCase{"AbsentOtherSession", -1, 0, 1, true},
                                           ChoiceCase{"AbsentXpConsole", -1, 0, 0, false},
                                           ChoiceCase{"NeverOtherSession", 0, 0, 1, false},
                                           ChoiceCase{"AlwaysSameSession", 1, 1, 1, true},
                                           ChoiceCase{"OtherNumberIsAutomatic", 7, 0, 2, true},
                                           ChoiceCase{"OtherNumberSameSession", 7, 1, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentFixture, AStringValueCountsAsAbsent) {
    sim.settings.SetString(kParameterKeyPath, "InputAgent", "1");
    agents.SetSessions(1, 1);
    EXPECT_FALSE(Begin());
}

TEST_F(AgentFixture, WithoutAHostTheKeyPathStaysInTheService) {
    sim.settings.SetDword(kParameterKeyPath, "InputAgent", 1);
    CInputAgent none(sim.platform, nullptr);
    EXPECT_FALSE(none.Begin(mainThread));
    EXPECT_FALSE(none.Active());
}

TEST_F(AgentFixture, StartsInTheConsoleSessionAndForwardsKeys) {
    agents.SetSessions(0, 2);
    ASSERT_TRUE(Begin());
    Pump();
    ASSERT_TRUE(agent.Connected());
    EXPECT_EQ(Events(), (Lines{"started 2"}));
    agent.Forward(AgentRow::Key, 0x3F);
    agent.Forward(AgentRow::Key, 0xBF);
    agent.Forward(AgentRow::Safety, 1);
    EXPECT_EQ(agents.Delivered(), (Lines{"01:3f", "01:bf", "03:01"}));
    EXPECT_EQ(agent.DroppedKeys(), 0u);
}

// A change of the console session ends the agent and starts one whose token
// carries the new session; other session events leave it alone.
TEST_F(AgentFixture, ASessionChangeRestartsTheAgentInTheNewSession) {
    ASSERT_TRUE(Begin());
    Pump();
    const std::uint32_t first = agent.Agent().processId;

    agents.SetConsoleSession(1);
    ASSERT_TRUE(agent.PostSessionChange(7));  // WTS_SESSION_LOCK, same console session
    Pump();
    EXPECT_EQ(agent.Agent().processId, first);

    agents.SetConsoleSession(3);
    ASSERT_TRUE(agent.PostSessionChange(kWtsConsoleConnect));
    Pump();
    ASSERT_EQ(agents.Starts().size(), 2u);
    EXPECT_EQ(agents.Starts()[1].sessionId, 3u);
    EXPECT_NE(agent.Agent().processId, first);
    EXPECT_EQ(agents.RunningAgents(), 1u);
    EXPECT_EQ(agents.OpenPipes(), 1u);
    EXPECT_TRUE(agent.Connected());

    // A logon starts a new agent even in the same session; a disconnect that
    // moved the console session away does too.
    ASSERT_TRUE(agent.PostSessionChange(kWtsSessionLogon));
    Pump();
    EXPECT_EQ(agents.Starts().size(), 3u);
    agents.SetConsoleSession(4);
    ASSERT_TRUE(agent.PostSessionChange(2));  // WTS_CONSOLE_DISCONNECT
    Pump();
    ASSERT_EQ(agents.Starts().size(), 4u);
    EXPECT_EQ(agents.Starts()[3].sessionId, 4u);
    EXPECT_EQ(Events(), (Lines{"started 1", "started 3", "started 3", "started 4"}));
}

TEST_F(AgentFixture, AnAgentThatDiesIsRestartedWithBackoffDoublingTo30s) {
    ASSERT_TRUE(Begin());
    Pump();
    const std::int64_t expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (const std::int64_t backoff : expected) {
        SCOPED_TRACE(backoff);
        const std::size_t starts = agents.Starts().size();
        agents.EndAgent(0xC0000005);
        Pump();
        EXPECT_FALSE(agent.Connected());
        EXPECT_EQ(BackoffArmedMs(), backoff);
        // Nothing before the timer fires.
        EXPECT_EQ(agents.Starts().size(), starts);
        RestartAfterBackoff();
        EXPECT_EQ(agents.Starts().size(), starts + 1);
        EXPECT_TRUE(agent.Connected());
    }
    const Lines events = Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[1], "ended exit code 0xc0000005");
}

TEST_F(AgentFixture, AnAgentThatRanSteadilyIsRestartedAfterTheFirstBackoff) {
    ASSERT_TRUE(Begin());
    Pump();
    agents.EndAgent(1);
    Pump();
    RestartAfterBackoff();
    agents.EndAgent(1);
    Pump();
    EXPECT_EQ(BackoffArmedMs(), 2000);
    RestartAfterBackoff();
    sim.kernel.AdvanceMs(kAgentSteadyRunMs);
    agents.EndAgent(1);
    Pump();
    EXPECT_EQ(BackoffArmedMs(), 1000);
}

TEST_F(AgentFixture, AFailedStartIsReportedAndTriedAgain) {
    agents.FailStarts(1314);
    ASSERT_TRUE(Begin());
    Pump();
    EXPECT_EQ(Events(), (Lines{"ended error 1314"}));
    EXPECT_EQ(agents.OpenPipes(), 0u);
    EXPECT_EQ(BackoffArmedMs(), 1000);
    agents.FailStarts(0);
    RestartAfterBackoff();
    EXPECT_TRUE(agent.Connected());
}

TEST_F(AgentFixture, NoConsoleSessionWaitsForOne) {
    agents.SetSessions(0, kNoConsoleSession);
    ASSERT_TRUE(Begin());
    EXPECT_TRUE(agents.Starts().empty());
    EXPECT_EQ(BackoffArmedMs(), 1000);
    agents.SetConsoleSession(1);
    RestartAfterBackoff();
    ASSERT_EQ(agents.Starts().size(), 1u);
    EXPECT_EQ(agents.Starts()[0].sessionId, 1u);
}

// Keys while no agent is connected are dropped, never kept for a later agent.
TEST_F(AgentFixture, KeysWhileNoAgentRunsAreDropped) {
    agents.HoldConnect(true);
    ASSERT_TRUE(Begin());
    Pump();
    agent.Forward(AgentRow::Key, 0x3F);  // started, not yet connected
    agents.ConnectClient(agent.Agent().processId);
    Pump();
    agent.Forward(AgentRow::Key, 0x40);
    agents.EndAgent(1);
    Pump();
    agent.Forward(AgentRow::Key, 0x41);  // ended, back-off running
    RestartAfterBackoff();
    agents.ConnectClient(agent.Agent().processId);
    Pump();
    agent.Forward(AgentRow::Key, 0x42);
    // The key the ended agent held down is let up by the next one first.
    EXPECT_EQ(agents.Delivered(), (Lines{"01:40", "01:c0", "01:42"}));
    EXPECT_EQ(agent.DroppedKeys(), 2u);
}

// An agent that dies with keys and the key switch down leaves them down in
// its session: the next agent lets them up before anything else, once; a
// release the service dropped meanwhile is among them.
TEST_F(AgentFixture, KeysAnEndedAgentHeldAreLetUpByTheNextOne) {
    ASSERT_TRUE(Begin());
    Pump();
    ASSERT_TRUE(agent.Connected());
    agent.Forward(AgentRow::Key, 0x3F);
    agent.Forward(AgentRow::Key, 0x40);
    agent.Forward(AgentRow::Key, 0xC0);
    agent.Forward(AgentRow::Safety, 1);
    agents.EndAgent(0xC0000005);
    Pump();
    agent.Forward(AgentRow::Key, 0xBF);  // dropped: no agent runs
    RestartAfterBackoff();
    ASSERT_TRUE(agent.Connected());
    agent.Forward(AgentRow::Key, 0x41);
    EXPECT_EQ(agents.Delivered(), (Lines{"01:3f", "01:40", "01:c0", "03:01", "01:bf", "03:00", "01:41"}));
    agents.EndAgent(1);
    Pump();
    RestartAfterBackoff();
    agents.EndAgent(1);
    Pump();
    RestartAfterBackoff();
    EXPECT_EQ(agents.Delivered().size(), 8u) << "each key is let up once";
    EXPECT_EQ(agents.Delivered().back(), "01:c1");
}

TEST_F(AgentFixture, AForeignPipeClientIsRefused) {
    agents.HoldConnect(true);
    ASSERT_TRUE(Begin());
    Pump();
    agents.ConnectClient(9999);
    Pump();
    EXPECT_FALSE(agent.Connected());
    EXPECT_EQ(agents.Refused(), 1u);
    agent.Forward(AgentRow::Key, 0x3F);
    EXPECT_TRUE(agents.Delivered().empty());
    EXPECT_TRUE(Events().empty());
    // The agent itself still gets in afterwards.
    agents.ConnectClient(agent.Agent().processId);
    Pump();
    EXPECT_TRUE(agent.Connected());
    agent.Forward(AgentRow::Key, 0x3F);
    EXPECT_EQ(agents.Delivered(), (Lines{"01:3f"}));
}

TEST_F(AgentFixture, EndClosesThePipeAndEndsTheAgent) {
    ASSERT_TRUE(Begin());
    Pump();
    agent.End();
    EXPECT_EQ(agents.RunningAgents(), 0u);
    EXPECT_EQ(agents.OpenPipes(), 0u);
    EXPECT_FALSE(agent.Active());
    EXPECT_EQ(sim.kernel.CountCalls("Agent.EndAgentProcess 3000"), 1u);
    // A notice of the ended agent that was still queued changes nothing.
    agents.EndAgent(0);
    Pump();
    EXPECT_EQ(agents.Starts().size(), 1u);
}

// The whole service with the agent: RUNNING accepts session changes, the key
// rows go to the agent and not into the service's own input, a session change
// follows the console and the stop leaves no agent.
// The service on its dispatcher thread with an agent host, the agent's
// session apart from the service's.
class ServiceWithAgent : public ::testing::Test {
protected:
    ServiceWithAgent() {
        agents.SetSessions(0, 1);
        RegisterServiceMessages(sim.queue);
        g_service = &service;
    }
    ~ServiceWithAgent() override {
        if (primary.joinable()) Stop();
        g_service = nullptr;
    }
    void Start() {
        primary = std::thread([&] { service.StartDispatcher(); });
        ASSERT_TRUE(sim.serviceManager.WaitForState(kServiceRunning));
    }
    void Stop() {
        EXPECT_EQ(sim.serviceManager.Control(kServiceControlStop), 0u);
        ASSERT_TRUE(sim.serviceManager.WaitForState(kServiceStopped));
        primary.join();
    }

    sim::SimPlatform sim;
    sim::SimAgentHost agents{sim.kernel};
    CZelService service{sim.platform, &agents};
    std::thread primary;
};

TEST_F(ServiceWithAgent, KeysGoThroughTheAgentAndTheStopEndsIt) {
    Start();
    if (HasFatalFailure()) return;
    const auto reports = sim.serviceManager.Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().status.dwControlsAccepted, kZelControlsAccepted | kServiceAcceptSessionChange);

    // The agent's connection notice is queued ahead of these rows.
    EXPECT_TRUE(service.PostKey(0x3F));
    EXPECT_TRUE(service.PostKey(0xBF));
    EXPECT_TRUE(service.PostSafety(true));
    EXPECT_TRUE(sim.queue.PostThreadMessage(service.mainThreadId.load(), WM_ZelSwitch, 0x120, 0));
    EXPECT_TRUE(sim.queue.PostThreadMessage(service.mainThreadId.load(), WM_ZelMouse, 5, 0));
    ASSERT_TRUE(Eventually([&] { return agents.Delivered().size() >= 5; }));
    EXPECT_EQ(agents.Delivered(), (Lines{"01:3f", "01:bf", "03:01", "02:20", "04:00"}));
    EXPECT_TRUE(sim.input.Lines().empty());

    agents.SetConsoleSession(2);
    EXPECT_EQ(sim.serviceManager.Control(kServiceControlSessionChange, kWtsConsoleConnect), 0u);
    ASSERT_TRUE(Eventually([&] { return agents.Starts().size() == 2 && agents.RunningAgents() == 1; }));
    EXPECT_EQ(agents.Starts()[1].sessionId, 2u);

    Stop();
    EXPECT_EQ(agents.RunningAgents(), 0u);
    EXPECT_EQ(agents.OpenPipes(), 0u);
}

// A settings reload reaches the agent, which keys with mouse settings of its
// own, as the reload row, behind the keys posted before it.
TEST_F(ServiceWithAgent, AReloadIsPassedToTheAgent) {
    Start();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(service.PostKey(0x3F));
    EXPECT_EQ(sim.serviceManager.Control(kServiceControlParamChange), 0u);
    ASSERT_TRUE(Eventually([&] { return agents.Delivered().size() >= 2; }));
    EXPECT_EQ(agents.Delivered(), (Lines{"01:3f", "05:00"}));
    EXPECT_EQ(service.inputAgent.DroppedKeys(), 0u);
    Stop();
}

TEST(ServiceInProcess, TheSessionChangeIsNotImplemented) {
    sim::SimPlatform sim;
    RegisterServiceMessages(sim.queue);
    CZelService service(sim.platform);
    EXPECT_EQ(service.OnControl(kServiceControlSessionChange, kWtsConsoleConnect, nullptr), kErrorCallNotImplemented);
}

}  // namespace
}  // namespace zel
