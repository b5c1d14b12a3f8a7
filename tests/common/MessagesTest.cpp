#include "common/Messages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/sim/SimPlatform.h"

namespace zel {
namespace {

TEST(ServiceMessages, AllFourteenAreRegisteredByNameInTableOrder) {
    sim::SimPlatform sim;
    RegisterServiceMessages(sim.queue);
    const char* const expected[] = {"WM_NextRead",  "WM_NextWrite", "WM_Reconnect", "WM_SetContrast", "WM_SetBright",
                                    "WM_GetKeySwitch", "WM_InitDelay", "WM_ZelKey", "WM_ZelSwitch", "WM_ZelMouse",
                                    "WM_ZelSafety", "WM_Listen",    "WM_ZelSelect", "WM_CROSS_SOCKET"};
    const auto calls = sim.kernel.Calls();
    ASSERT_EQ(calls.size(), std::size(expected));
    ASSERT_EQ(ServiceMessages().size(), std::size(expected));
    std::set<MessageId> ids;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_TRUE(calls[i].starts_with(std::string("Queue.RegisterWindowMessage ") + expected[i] + " ")) << calls[i];
        EXPECT_STREQ(ServiceMessages()[i].name, expected[i]);
        const MessageId id = *ServiceMessages()[i].id;
        EXPECT_EQ(id, sim::SimMessageQueue::RegisteredId(expected[i])) << expected[i];
        EXPECT_GE(id, kFirstRegisteredMessage);
        EXPECT_NE(id, kWmQuit);
        EXPECT_NE(id, kWmPowerBroadcast);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), std::size(expected)) << "ids are distinct";
}

TEST(ServiceMessages, VariablesAreTheOnesNamedLikeTheirMessages) {
    sim::SimPlatform sim;
    RegisterServiceMessages(sim.queue);
    const std::pair<const char*, MessageId> named[] = {
        {"WM_NextRead", WM_NextRead},         {"WM_NextWrite", WM_NextWrite},   {"WM_Reconnect", WM_Reconnect},
        {"WM_SetContrast", WM_SetContrast},   {"WM_SetBright", WM_SetBright},   {"WM_GetKeySwitch", WM_GetKeySwitch},
        {"WM_InitDelay", WM_InitDelay},       {"WM_ZelKey", WM_ZelKey},         {"WM_ZelSwitch", WM_ZelSwitch},
        {"WM_ZelMouse", WM_ZelMouse},         {"WM_ZelSafety", WM_ZelSafety},   {"WM_Listen", WM_Listen},
        {"WM_ZelSelect", WM_ZelSelect},       {"WM_CROSS_SOCKET", WM_CROSS_SOCKET},
    };
    for (const auto& [name, id] : named) EXPECT_EQ(id, sim::SimMessageQueue::RegisteredId(name)) << name;
}

TEST(ServiceMessages, RegisteringAgainKeepsTheIds) {
    sim::SimPlatform first;
    RegisterServiceMessages(first.queue);
    const MessageId key = WM_ZelKey, socket = WM_CROSS_SOCKET;
    sim::SimPlatform second;
    RegisterServiceMessages(second.queue);
    EXPECT_EQ(WM_ZelKey, key);
    EXPECT_EQ(WM_CROSS_SOCKET, socket);
}

}  // namespace
}  // namespace zel
