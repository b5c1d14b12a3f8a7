// The agent's side: pipe messages through a key table of its own, invalid
// messages end the agent, and its exit lets go of whatever is still down.
#include "service/AgentKeys.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/sim/SimPlatform.h"
#include "common/Params.h"
#include "service/AgentProtocol.h"
#include "KeyHarness.h"

namespace zel {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct AgentRunCase {
    const char* name;
    std::vector<Bytes> messages;
    std::uint32_t exitCode;
    const char* records;
    std::size_t left = 0;  // messages not read
};

std::ostream& operator<<(std::ostream& out, const AgentRunCase& c) { return out << c.name; }

class AgentRun : public ::testing::TestWithParam<AgentRunCase> {};

TEST_P(AgentRun, Records) {
    const AgentRunCase& c = GetParam();
    sim::SimPlatform sim;
    // Hands out the case's messages, then reports the pipe's end.
    class Pipe final : public IAgentPipeClient {
    public:
        explicit Pipe(const std::vector<Bytes>& m) : messages(m.begin(), m.end()) {}
        std::size_t ReadAgentMessage(std::uint8_t* buffer, std::size_t capacity) override {
            if (messages.empty()) return 0;
            const Bytes message = messages.front();
            messages.pop_front();
            if (message.size() > capacity) return capacity + 1;
            std::copy(message.begin(), message.end(), buffer);
            return message.size();
        }
        std::deque<Bytes> messages;
    } source(c.messages);
    EXPECT_EQ(RunInputAgent(sim.platform, source), c.exitCode);
    EXPECT_EQ(sim.input.Lines(), test::KeyHarness::Expected(c.records, kLayoutUsEnglish));
    EXPECT_EQ(source.messages.size(), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Agent, AgentRun,
    ::testing::Values(
        AgentRunCase{"KeyRows",
                     {{1, 0x3F}, {1, 0xBF}, {2, 0x20}, {2, 0x8F}, {3, 1}, {3, 0}, {4, 9}},
                     0,
                     "+A -A +oemE9 -oemE9 +oemE9 -oemE9"},
        AgentRunCase{"OwnLatches", {{1, 78}, {1, 78 | 0x80}, {1, 0x3F}, {1, 0xBF}}, 0, "+Shift +A -A -Shift"},
        AgentRunCase{"HeldKeyReleasedAtTheEnd", {{1, 0x3F}, {1, 0x40}}, 0, "+A +S -A -S"},
        AgentRunCase{"TappedShiftEndedAtTheEnd", {{1, 78}, {1, 78 | 0x80}}, 0, "+Shift -Shift"},
        AgentRunCase{"SwitchOnReleasedAtTheEnd", {{3, 1}}, 0, "+oemE9 -oemE9"},
        AgentRunCase{"ShortMessage", {{1}, {1, 0x3F}}, kAgentExitInvalidMessage, "", 1},
        AgentRunCase{"LongMessage", {{1, 0x3F, 0}, {1, 0x3F}}, kAgentExitInvalidMessage, "", 1},
        AgentRunCase{"ReleaseAllLetsGoAndTypesOn", {{1, 0x3F}, {1, 0x40}, {6, 0}, {1, 0x3F}}, 0, "+A +S -A -S +A -A"},
        AgentRunCase{"UnknownRow", {{1, 0x3F}, {7, 0x3F}, {1, 0xBF}}, kAgentExitInvalidMessage, "+A -A", 1},
        AgentRunCase{"RowZero", {{0, 0x3F}}, kAgentExitInvalidMessage, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A settings reload reaches the agent as the reload row: from then on its
// mouse emulation steps as the new settings say, and mouse mode, switched on
// by the user before, stays on. Until the row comes the old settings hold.
TEST(AgentReload, TheReloadRowReadsTheMouseSettingsAnew) {
    sim::SimPlatform sim;
    sim.settings.CreateKey(kParameterKeyPath);
    sim.settings.SetDword(kParameterKeyPath, "ZELMouse", 1);
    CAgentKeys keys(sim.platform);
    const auto apply = [&](std::initializer_list<Bytes> messages) {
        for (const Bytes& message : messages) ASSERT_TRUE(keys.Apply(message.data(), message.size()));
    };
    // Symbol latch held with key 42 switches mouse mode on; key 58 moves up.
    apply({{1, 57}, {1, 42}, {1, 42 | 0x80}, {1, 57 | 0x80}, {1, 58}, {1, 58 | 0x80}});
    EXPECT_EQ(sim.input.Lines(), test::KeyHarness::Expected("move:0,-1", kLayoutUsEnglish));

    sim.settings.SetDword(kParameterKeyPath, "MouseSpeed0", 4);
    sim.input.ClearSent();
    apply({{1, 58}, {1, 58 | 0x80}});
    EXPECT_EQ(sim.input.Lines(), test::KeyHarness::Expected("move:0,-1", kLayoutUsEnglish)) << "before the reload";

    sim.input.ClearSent();
    apply({{static_cast<std::uint8_t>(AgentRow::Reload), 0}, {1, 58}, {1, 58 | 0x80}});
    EXPECT_EQ(sim.input.Lines(), test::KeyHarness::Expected("move:0,-4", kLayoutUsEnglish));

    // The switch that turns mouse emulation off is read anew too.
    sim.settings.SetDword(kParameterKeyPath, "ZELMouse", 0);
    sim.input.ClearSent();
    apply({{static_cast<std::uint8_t>(AgentRow::Reload), 0}, {1, 58}, {1, 58 | 0x80}});
    EXPECT_EQ(sim.input.Lines(), test::KeyHarness::Expected("+Up.e -Up.e", kLayoutUsEnglish));
}

}  // namespace
}  // namespace zel
