/*
 * Checks that registering the service's window messages fills one global id variable per message.
 * The table below pairs each name with its variable, and the first test holds it against the
 * simulated queue's call log, the ServiceMessages() table and the variables themselves. The
 * variables are shared by the whole process, so both tests write to the same ones.
 */
#include "common/Messages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "platform/sim/SimPlatform.h"

namespace zel {
namespace {

// Each message's name and the variable that should hold its id, in
// registration order.
const std::pair<const char*, const MessageId*> kNamed[] = {
    {"WM_NextRead", &WM_NextRead},   {"WM_NextWrite", &WM_NextWrite},
    {"WM_Reconnect", &WM_Reconnect}, {"WM_SetContrast", &WM_SetContrast},
    {"WM_SetBright", &WM_SetBright}, {"WM_GetKeySwitch", &WM_GetKeySwitch},
    {"WM_InitDelay", &WM_InitDelay}, {"WM_ZelKey", &WM_ZelKey},
    {"WM_ZelSwitch", &WM_ZelSwitch}, {"WM_ZelMouse", &WM_ZelMouse},
    {"WM_ZelSafety", &WM_ZelSafety}, {"WM_Listen", &WM_Listen},
    {"WM_ZelSelect", &WM_ZelSelect}, {"WM_CROSS_SOCKET", &WM_CROSS_SOCKET},
};

// Registered by name in table order, each id distinct, above the fixed
// messages, and kept in the variable named like its message.
TEST(ServiceMessages, AllFourteenAreRegisteredByNameInTableOrder) {
    sim::SimPlatform sim;
    RegisterServiceMessages(sim.queue);
    // The call log holds everything done on this fresh platform, so the size check also shows that
    // nothing was called besides the registrations.
    const auto calls = sim.kernel.Calls();
    ASSERT_EQ(calls.size(), std::size(kNamed));
    ASSERT_EQ(ServiceMessages().size(), std::size(kNamed));
    std::set<MessageId> ids;
    for (std::size_t i = 0; i < std::size(kNamed); ++i) {
        const auto& [name, variable] = kNamed[i];
        // The space after the name keeps a longer name with the same beginning from matching.
        EXPECT_TRUE(calls[i].starts_with(std::string("Queue.RegisterWindowMessage ") + name + " ")) << calls[i];
        EXPECT_STREQ(ServiceMessages()[i].name, name);
        // Compares addresses, not values: an entry pointing at another message's variable fails
        // here even if the ids look plausible.
        EXPECT_EQ(ServiceMessages()[i].id, variable) << name;
        const MessageId id = *variable;
        EXPECT_EQ(id, sim::SimMessageQueue::RegisteredId(name)) << name;
        EXPECT_GE(id, kFirstRegisteredMessage);
        EXPECT_NE(id, kWmQuit);
        EXPECT_NE(id, kWmPowerBroadcast);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), std::size(kNamed)) << "ids are distinct";
}

TEST(ServiceMessages, RegisteringAgainKeepsTheIds) {
    sim::SimPlatform first;
    RegisterServiceMessages(first.queue);
    // Copied by value, since the second registration writes to the same variables again; equal ids
    // on a new platform show that they don't depend on the platform instance.
    const MessageId key = WM_ZelKey, socket = WM_CROSS_SOCKET;
    sim::SimPlatform second;
    RegisterServiceMessages(second.queue);
    EXPECT_EQ(WM_ZelKey, key);
    EXPECT_EQ(WM_CROSS_SOCKET, socket);
}

}  // namespace
}  // namespace zel
