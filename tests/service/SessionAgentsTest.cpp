// Which session agent types, on the sim platform: the own table while none
// serves the active session, the active session's agent otherwise, keys let up
// where they went down when the active session changes, and InputAgent's
// never and always.
#include "service/SessionAgents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Messages.h"
#include "common/Params.h"
#include "keys/MouseSettings.h"
#include "platform/sim/SimPlatform.h"
#include "platform/sim/SimSessionAgents.h"
#include "resources/EventCatalogue.h"

namespace zel {
namespace {

using Lines = std::vector<std::string>;

constexpr std::uint8_t kKeyA = 63;  // types 'a'
constexpr std::uint8_t kRelease = 0x80;

class SessionAgentsFixture : public ::testing::Test {
protected:
    SessionAgentsFixture() {
        RegisterServiceMessages(sim.queue);
        Message msg;
        sim.queue.PeekMessage(msg, kPmNoRemove);
    }

    void SetMode(int value) {
        sim.settings.SetDword(kParameterKeyPath, "InputAgent", static_cast<std::uint32_t>(value));
    }
    bool Begin() { return agents.Begin(sim.kernel.CurrentThreadId()); }
    // As the service's main loop: the agents' notices, then a key.
    void Pump() {
        Message msg;
        while (sim.queue.PeekMessage(msg, kPmRemove)) {
            if (agents.IsNotice(msg)) agents.OnNotice(msg);
        }
    }
    void Key(std::uint8_t code) {
        Pump();
        if (!agents.Route(AgentRow::Key, code)) table.Dispatch(code);
    }
    std::size_t Warnings() const {
        std::size_t n = 0;
        for (const auto& entry : sim.eventLog.Entries()) n += entry.id == kEventAgentKeysDropped;
        return n;
    }

    sim::SimPlatform sim;
    sim::SimSessionAgents host{sim.queue};
    CMouseSettings mouse{sim.settings};
    CKeyTable table{sim.platform, mouse};
    CSessionAgents agents{sim.platform, &host, table};
};

TEST_F(SessionAgentsFixture, TheActiveSessionsAgentTypesElseTheOwnTable) {
    ASSERT_TRUE(Begin());
    Key(kKeyA);
    Key(kKeyA | kRelease);
    EXPECT_EQ(sim.input.SentCount(), 2u) << "no agent: the own table types";

    const SessionAgentId inactive = host.Connect("c2");
    Key(kKeyA);
    Key(kKeyA | kRelease);
    EXPECT_EQ(sim.input.SentCount(), 4u) << "an agent of a session that is not active types nothing";
    EXPECT_TRUE(host.SentTo(inactive).empty());

    const SessionAgentId active = host.Connect("c1");
    host.Activate("c1");
    Key(kKeyA);
    Key(kKeyA | kRelease);
    EXPECT_EQ(sim.input.SentCount(), 4u);
    EXPECT_EQ(host.SentTo(active), (Lines{"1:3f", "1:bf"}));
    EXPECT_TRUE(host.SentTo(inactive).empty());
}

TEST_F(SessionAgentsFixture, AKeyHeldAtASwitchIsLetUpWhereItWentDown) {
    ASSERT_TRUE(Begin());
    const SessionAgentId first = host.Connect("c1");
    const SessionAgentId second = host.Connect("c2");
    host.Activate("c1");
    Key(kKeyA);
    host.Activate("c2");
    Pump();
    EXPECT_EQ(host.SentTo(first), (Lines{"1:3f", "6:00"})) << "let up at the switch, before the next key";
    Key(kKeyA | kRelease);
    Key(kKeyA);
    EXPECT_EQ(host.SentTo(first), (Lines{"1:3f", "6:00"})) << "its release has nothing left to do there";
    EXPECT_EQ(host.SentTo(second), (Lines{"1:3f"}))
        << "the next press goes to the new session, without a stray release";
}

TEST_F(SessionAgentsFixture, TheOwnTableLetsGoWhenAnAgentTakesOver) {
    ASSERT_TRUE(Begin());
    Key(kKeyA);
    ASSERT_EQ(sim.input.SentCount(), 1u);
    const SessionAgentId agent = host.Connect("c1");
    host.Activate("c1");
    Pump();
    const Lines lines = sim.input.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("flags=0x0002"), std::string::npos) << lines[1];
    Key(kKeyA | kRelease);
    EXPECT_EQ(sim.input.SentCount(), 2u);
    EXPECT_TRUE(host.SentTo(agent).empty());
}

TEST_F(SessionAgentsFixture, AnAgentThatLeavesWithAKeyDownLeavesNothingToTheOwnTable) {
    ASSERT_TRUE(Begin());
    const SessionAgentId agent = host.Connect("c1");
    host.Activate("c1");
    Key(kKeyA);
    host.Disconnect(agent);
    Key(kKeyA | kRelease);
    EXPECT_EQ(sim.input.SentCount(), 0u) << "no stray release typed by the own table";
    Key(kKeyA);
    EXPECT_EQ(sim.input.SentCount(), 1u) << "the own table types again";
}

TEST_F(SessionAgentsFixture, AlwaysDropsAndCountsWithOneWarningPerStretch) {
    SetMode(1);
    ASSERT_TRUE(Begin());
    for (int i = 0; i < 3; ++i) Key(kKeyA);
    EXPECT_EQ(sim.input.SentCount(), 0u);
    EXPECT_EQ(agents.DroppedKeys(), 3u);
    EXPECT_EQ(Warnings(), 1u);

    const SessionAgentId agent = host.Connect("c1");
    host.Activate("c1");
    Key(kKeyA);
    EXPECT_EQ(host.SentTo(agent), (Lines{"1:3f"}));
    host.BreakSends(agent);
    Key(kKeyA | kRelease);
    EXPECT_EQ(agents.DroppedKeys(), 4u) << "a send that fails is counted too";
    host.Disconnect(agent);
    Key(kKeyA);
    EXPECT_EQ(agents.DroppedKeys(), 5u);
    EXPECT_EQ(Warnings(), 2u) << "warned again once the agent had gone";
    EXPECT_EQ(sim.input.SentCount(), 0u);
}

TEST_F(SessionAgentsFixture, NeverAndAFailedStart) {
    struct Case {
        int mode;  // -1: absent
        bool failStart;
        bool active;
    };
    for (const Case c : {Case{0, false, false}, Case{-1, true, false}, Case{1, true, true}}) {
        sim::SimPlatform platform;
        sim::SimSessionAgents sessions{platform.queue};
        CMouseSettings settings{platform.settings};
        CKeyTable own{platform.platform, settings};
        CSessionAgents routing{platform.platform, &sessions, own};
        if (c.mode >= 0)
            platform.settings.SetDword(kParameterKeyPath, "InputAgent", static_cast<std::uint32_t>(c.mode));
        sessions.FailStart(c.failStart);
        EXPECT_EQ(routing.Begin(platform.kernel.CurrentThreadId()), c.active) << c.mode << " " << c.failStart;
        EXPECT_EQ(routing.Route(AgentRow::Key, kKeyA), c.active) << "with InputAgent 1 nothing else may type";
        EXPECT_EQ(sessions.Started(), !c.failStart && c.mode != 0);
    }
}

TEST_F(SessionAgentsFixture, AReloadReachesEveryAgentAndTheEndStopsTheHost) {
    ASSERT_TRUE(Begin());
    const SessionAgentId first = host.Connect("c1");
    const SessionAgentId second = host.Connect("c2");
    Pump();
    agents.ForwardReload();
    EXPECT_EQ(host.SentTo(first), (Lines{"5:00"}));
    EXPECT_EQ(host.SentTo(second), (Lines{"5:00"}));
    agents.End();
    EXPECT_TRUE(host.Stopped());
    EXPECT_FALSE(agents.Route(AgentRow::Key, kKeyA));
}

}  // namespace
}  // namespace zel
