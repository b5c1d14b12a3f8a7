// A stop while keys are still queued: the queue is not typed out (that took
// 1 ms a record, beyond the wait hint), and what is held down is let go.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "common/Messages.h"
#include "platform/sim/SimPlatform.h"
#include "service/ZelService.h"

namespace zel {
namespace {

class StopWithQueuedInput : public ::testing::Test {
protected:
    StopWithQueuedInput() {
        RegisterServiceMessages(sim.queue);
        g_service = &service;
    }
    ~StopWithQueuedInput() override {
        if (primary.joinable()) {  // a failed step: end the service anyway
            sim.input.ReleaseHold();
            sim.serviceManager.Control(kServiceControlStop);
            primary.join();
        }
        g_service = nullptr;
    }
    bool Post(MessageId message, WParam wParam) {
        return sim.queue.PostThreadMessage(service.mainThreadId.load(), message, wParam, 0);
    }

    sim::SimPlatform sim;
    CZelService service{sim.platform, nullptr, DriverWorker::None()};  // the main thread alone
    std::thread primary;
};

// The virtual keys still down after the records, in delivery order.
std::set<unsigned> StillDown(const std::vector<std::string>& lines) {
    std::set<unsigned> down;
    for (const std::string& line : lines) {
        unsigned vk = 0, scan = 0, flags = 0;
        if (std::sscanf(line.c_str(), "key vk=0x%x scan=0x%x flags=0x%x", &vk, &scan, &flags) != 3) continue;
        if ((flags & 0x0002) != 0) {
            down.erase(vk);
        } else {
            down.insert(vk);
        }
    }
    return down;
}

TEST_F(StopWithQueuedInput, QueuedKeysAreDroppedAndNothingStaysDown) {
    constexpr int kQueued = 10000;
    sim.kernel.SetQueueLimit(20000);  // room for the keys and what comes with them
    primary = std::thread([this] { service.StartDispatcher(); });
    ASSERT_TRUE(sim.serviceManager.WaitForState(kServiceRunning));
    // Shift latched by a tap of the shift key, the key switch on.
    ASSERT_TRUE(Post(WM_ZelKey, 78));
    ASSERT_TRUE(Post(WM_ZelKey, 78 | 0x80));
    ASSERT_TRUE(Post(WM_ZelSafety, 1));
    ASSERT_TRUE(sim.input.WaitForSent(2, std::chrono::seconds(10)));
    // A held down; the main thread is held in its SendInput while the rest
    // is queued behind it and the stop comes.
    sim.input.HoldAtCount(3);
    EXPECT_TRUE(Post(WM_ZelKey, 63));
    ASSERT_TRUE(sim.input.WaitForSent(3, std::chrono::seconds(10)));
    int queued = 0;
    for (int i = 0; i < kQueued; ++i) queued += Post(WM_ZelKey, (i % 2) == 0 ? 64 : 64 | 0x80) ? 1 : 0;
    EXPECT_EQ(queued, kQueued);
    EXPECT_EQ(sim.serviceManager.Control(kServiceControlStop), 0u);
    sim.input.ReleaseHold();
    ASSERT_TRUE(sim.serviceManager.WaitForState(kServiceStopped));
    primary.join();

    const std::vector<std::string> lines = sim.input.Lines();
    EXPECT_LE(lines.size(), 8u) << "the queued keys were typed";
    EXPECT_TRUE(StillDown(lines).empty()) << "a key left down";
    for (const std::string& line : lines) EXPECT_EQ(line.find("vk=0x42"), std::string::npos) << line;  // B, queued
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[2].rfind("key vk=0x41 ", 0), 0u) << lines[2];  // A, held when the stop came
}

}  // namespace
}  // namespace zel
