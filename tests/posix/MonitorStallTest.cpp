// Monitors that stop reading: each case attaches kMaxMonitors monitors over
// socket pairs, some of which never read, and says what a fifth finds and
// which of the first ones stay. Before, four monitors that did not read
// held every place until key traffic filled their 256 KB queues.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/service/PosixMonitor.h"

namespace zel::posix {
namespace {

using namespace std::chrono_literals;

// The client end of a monitor: reads what comes, or leaves it unread.
struct Client {
    UniqueFd fd;
    bool reads = true;
    std::string got;
    bool ended = false;

    // Takes what waits, without blocking; notes the service's close.
    void Read() {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(fd.Get(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                got.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) ended = true;
            return;
        }
    }
};

// Attaches a monitor over a new socket pair; the service end goes to `monitor`.
bool AttachClient(PosixMonitor& monitor, Client& client) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    client.fd.Reset(ends[0]);
    UniqueFd service(ends[1]);
    return monitor.Attach(service);
}

// Reads on the clients that read, for a while.
void ReadFor(std::vector<Client>& clients, std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        for (Client& c : clients) {
            if (c.reads) c.Read();
        }
        std::this_thread::sleep_for(10ms);
    }
}

struct StallCase {
    const char* name;
    std::vector<bool> reads;  // of the first kMaxMonitors
    bool traffic;             // a line published now and then
    bool fifthGetsIn;         // after replaceAfter
    std::vector<bool> stay;   // which of the first ones are still attached then
};

class MonitorStallTest : public ::testing::TestWithParam<StallCase> {};

// The figure: a fifth monitor gets in after replaceAfter (here 200 ms)
// behind four that never read, with no traffic at all.
TEST_P(MonitorStallTest, AFifthMonitorTakesTheOldestStalledPlace) {
    const StallCase& c = GetParam();
    PosixMonitor monitor(MonitorLimits{200ms, 60s});
    std::vector<Client> clients(kMaxMonitors);
    for (std::size_t i = 0; i < kMaxMonitors; ++i) {
        clients[i].reads = c.reads[i];
        ASSERT_TRUE(AttachClient(monitor, clients[i])) << i;
        ReadFor(clients, 20ms);  // each attached at its own time: the first is the oldest
    }
    if (c.traffic) {
        for (int i = 0; i < 20; ++i) {
            monitor.Publish("key pendant code=63 press");
            ReadFor(clients, 20ms);
        }
    } else {
        ReadFor(clients, 400ms);
    }
    Client fifth;
    EXPECT_EQ(AttachClient(monitor, fifth), c.fifthGetsIn);
    ReadFor(clients, 100ms);
    for (std::size_t i = 0; i < kMaxMonitors; ++i) {
        if (!c.reads[i]) clients[i].Read();  // the greeting, then the close if it came
        EXPECT_EQ(!clients[i].ended, c.stay[i]) << "monitor " << i;
    }
    EXPECT_EQ(monitor.Attached(), kMaxMonitors);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorStallTest,
    ::testing::Values(
        StallCase{"NoneReadsNoTraffic", {false, false, false, false}, false, true, {false, true, true, true}},
        StallCase{"NoneReadsWithTraffic", {false, false, false, false}, true, true, {false, true, true, true}},
        StallCase{"TheOldestReadsTheNextDoesNot", {true, false, true, false}, true, true, {true, false, true, true}},
        StallCase{"AllRead", {true, true, true, true}, true, false, {true, true, true, true}},
        StallCase{"AllReadNoTraffic", {true, true, true, true}, false, false, {true, true, true, true}}),
    [](const auto& info) { return std::string(info.param.name); });

// A monitor that reads nothing is dropped after dropAfter with no traffic
// at all; one that reads stays.
TEST(MonitorStall, AMonitorThatReadsNothingIsDroppedWithoutTraffic) {
    PosixMonitor monitor(MonitorLimits{200ms, 300ms});
    std::vector<Client> clients(2);
    clients[0].reads = false;
    for (Client& c : clients) ASSERT_TRUE(AttachClient(monitor, c));
    ReadFor(clients, 800ms);
    clients[0].Read();
    EXPECT_TRUE(clients[0].ended) << "the stalled monitor stays";
    EXPECT_FALSE(clients[1].ended);
    EXPECT_EQ(monitor.Attached(), 1u);
    monitor.Publish("after");
    ReadFor(clients, 100ms);
    EXPECT_NE(clients[1].got.find("after"), std::string::npos);
}

}  // namespace
}  // namespace zel::posix
