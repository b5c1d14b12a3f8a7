// The daemon's agent socket, in process: clients on a real SOCK_SEQPACKET
// socket, a session directory and a relay of the test's own. Who is welcomed
// and who refused, what reaches an agent, and what a relaying agent may type.
#include "platform/posix/agent/PosixSessionAgentHost.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Threads.h"
#include "platform/posix/agent/AgentBackend.h"
#include "tests/support/TempDir.h"

namespace zel::posix {
namespace {

using namespace std::chrono_literals;

// Keeps the notices the host posts.
class NoticeQueue final : public IMessageQueue {
public:
    MessageId RegisterWindowMessage(const char*) override { return 0xC123; }
    bool PostThreadMessage(ThreadId, MessageId, WParam wParam, LParam lParam) override {
        std::lock_guard lock(mutex);
        notices.push_back({static_cast<SessionAgentNotice>(wParam), static_cast<SessionAgentId>(lParam)});
        return true;
    }
    int GetMessage(Message&) override { return -1; }
    bool PeekMessage(Message&, std::uint32_t) override { return false; }
    void TranslateMessage(const Message&) override {}
    void DispatchMessage(const Message&) override {}
    std::uint32_t MsgWaitForMultipleObjectsEx(std::uint32_t, const TimerHandle*, std::uint32_t, std::uint32_t,
                                              std::uint32_t) override {
        return kWaitFailed;
    }
    struct Notice {
        SessionAgentNotice kind;
        SessionAgentId agent;
    };
    std::size_t Count(SessionAgentNotice kind) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const Notice& notice : notices) n += notice.kind == kind;
        return n;
    }
    std::mutex mutex;
    std::vector<Notice> notices;
};

// A seat whose allowed user, sessions and active session the test sets.
struct Seat {
    std::mutex mutex;
    uid_t allowed = ::getuid();
    std::string active = "c1";
    int watch = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

class TestDirectory final : public ISessionDirectory {
public:
    explicit TestDirectory(Seat& seat) : seat_(seat) {}
    std::string Describe() override { return "test seat"; }
    bool MayConnect(uid_t uid, WireRefusal* reason) override {
        std::lock_guard lock(seat_.mutex);
        *reason = WireRefusal::NotAllowed;
        return uid == seat_.allowed;
    }
    bool SessionOf(uid_t, pid_t, const std::string& claim, std::string* session, WireRefusal* reason) override {
        *reason = WireRefusal::NoSession;
        if (claim.empty()) return false;
        *session = claim;
        return true;
    }
    std::string ActiveSession() override {
        std::lock_guard lock(seat_.mutex);
        return seat_.active;
    }
    int WatchFd() override { return seat_.watch; }
    void Flush() override {
        std::uint64_t value;
        [[maybe_unused]] auto got = ::read(seat_.watch, &value, sizeof value);
    }

private:
    Seat& seat_;
};

struct RelayLog {
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::string> Get() {
        std::lock_guard lock(mutex);
        return events;
    }
};

class RecordingRelay final : public IEvdevSink {
public:
    explicit RecordingRelay(RelayLog& log) : log_(log) {}
    void Key(std::uint16_t code, std::int32_t value) override {
        Add("key " + std::to_string(code) + " " + std::to_string(value));
    }
    void Move(std::int32_t dx, std::int32_t dy) override {
        Add("move " + std::to_string(dx) + " " + std::to_string(dy));
    }
    void Button(std::uint16_t code, bool pressed) override {
        Add("button " + std::to_string(code) + " " + std::to_string(pressed));
    }
    bool Character(std::uint32_t, bool) override { return false; }
    void Sync() override { Add("sync"); }

private:
    void Add(std::string line) {
        std::lock_guard lock(log_.mutex);
        log_.events.push_back(std::move(line));
    }
    RelayLog& log_;
};

template <class Condition>
bool Within(std::chrono::milliseconds limit, Condition condition) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// One client connection, as an agent (or an attacker) would make it.
class Client {
public:
    explicit Client(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        connected_ = ::connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    bool Connected() const { return connected_; }
    void Send(const std::vector<std::uint8_t>& bytes) {
        (void)::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    void Hello(const std::string& session, AgentBackendKind backend = AgentBackendKind::XTest) {
        WireHello hello;
        hello.backend = static_cast<std::uint8_t>(backend);
        hello.sessionId = session;
        std::uint8_t bytes[kMaxAgentMessage];
        const std::size_t size = EncodeHello(hello, bytes);
        Send(std::vector<std::uint8_t>(bytes, bytes + size));
    }
    void Event(const WireEvent& event) {
        std::uint8_t bytes[kWireEventSize];
        EncodeEvent(event, bytes);
        Send(std::vector<std::uint8_t>(bytes, bytes + sizeof bytes));
    }
    // The next record, or "closed", or "nothing" after the limit.
    std::string Next(std::chrono::milliseconds limit = 3000ms) {
        pollfd p{fd_.Get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "nothing";
        std::uint8_t bytes[64];
        const ssize_t n = ::recv(fd_.Get(), bytes, sizeof bytes, 0);
        if (n <= 0) return "closed";
        std::string text;
        for (ssize_t i = 0; i < n; ++i) {
            char part[4];
            std::snprintf(part, sizeof part, "%02x", bytes[i]);
            text += part;
        }
        return text;
    }
    void Close() { fd_.Reset(); }

private:
    UniqueFd fd_;
    bool connected_ = false;
};

constexpr const char* kWelcome = "4000";

class SessionAgentHostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.Made());
        SessionAgentHostOptions options;
        options.socketPath = (dir / "agent").string();
        options.report = [this](const std::string& line) {
            std::lock_guard lock(linesMutex);
            lines.push_back(line);
        };
        options.openDirectory = [this](std::string*) { return std::make_unique<TestDirectory>(seat); };
        options.openRelay = [this](std::string*) { return std::make_unique<RecordingRelay>(relay); };
        host = std::make_unique<PosixSessionAgentHost>(queue, options);
        ASSERT_TRUE(host->Start(1, 0xC123));
    }
    void TearDown() override {
        if (host) host->Stop();
        ::close(seat.watch);
    }
    std::string Path() { return (dir / "agent").string(); }
    std::size_t LinesWith(const std::string& text) {
        std::lock_guard lock(linesMutex);
        std::size_t n = 0;
        for (const auto& line : lines) n += line.find(text) != std::string::npos;
        return n;
    }
    void SwitchTo(const std::string& session) {
        {
            std::lock_guard lock(seat.mutex);
            seat.active = session;
        }
        const std::uint64_t one = 1;
        ASSERT_EQ(::write(seat.watch, &one, sizeof one), 8);
    }

    test::TempDir dir;
    Seat seat;
    RelayLog relay;
    NoticeQueue queue;
    std::mutex linesMutex;
    std::vector<std::string> lines;
    std::unique_ptr<PosixSessionAgentHost> host;
};

TEST_F(SessionAgentHostFixture, AWelcomedAgentOfTheActiveSessionIsSentItsKeys) {
    Client agent(Path());
    ASSERT_TRUE(agent.Connected());
    agent.Hello("c1");
    ASSERT_EQ(agent.Next(), kWelcome);
    ASSERT_TRUE(Within(3000ms, [&] { return host->ActiveAgent() != kNoSessionAgent; }));
    EXPECT_EQ(queue.Count(SessionAgentNotice::Joined), 1u);
    const std::uint8_t key[2] = {1, 63};
    EXPECT_TRUE(host->SendToAgent(host->ActiveAgent(), key, sizeof key));
    EXPECT_EQ(agent.Next(), "013f");
    EXPECT_NE(host->DescribeAgent(host->ActiveAgent()).find("session c1"), std::string::npos);

    SwitchTo("c2");
    ASSERT_TRUE(Within(3000ms, [&] { return host->ActiveAgent() == kNoSessionAgent; }));
    EXPECT_EQ(queue.Count(SessionAgentNotice::ActiveChanged), 1u);
    agent.Close();
    EXPECT_TRUE(Within(3000ms, [&] { return queue.Count(SessionAgentNotice::Left) == 1; }));
}

TEST_F(SessionAgentHostFixture, ABurstLongerThanTheSocketHoldsArrivesWholeAndInOrder) {
    Client agent(Path());
    agent.Hello("c1");
    ASSERT_EQ(agent.Next(), kWelcome);
    ASSERT_TRUE(Within(3000ms, [&] { return host->ActiveAgent() != kNoSessionAgent; }));
    // The agent reads nothing meanwhile: far more than its socket holds.
    constexpr int kBurst = 2000;
    for (int i = 0; i < kBurst; ++i) {
        const std::uint8_t key[2] = {1, static_cast<std::uint8_t>(i & 0xFF)};
        ASSERT_TRUE(host->SendToAgent(host->ActiveAgent(), key, sizeof key)) << "message " << i << " lost";
    }
    for (int i = 0; i < kBurst; ++i) {
        char expected[8];
        std::snprintf(expected, sizeof expected, "01%02x", i & 0xFF);
        ASSERT_EQ(agent.Next(), expected) << "message " << i;
    }
    EXPECT_EQ(agent.Next(200ms), "nothing");
}

TEST_F(SessionAgentHostFixture, RefusalsAreAnsweredLoggedAndLeaveTheAgentTyping) {
    Client good(Path());
    good.Hello("c1");
    ASSERT_EQ(good.Next(), kWelcome);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> first;  // empty: the hello of session "c1" again
        const char* answer;
    };
    const std::vector<Case> cases = {
        {"a second agent for the session", {}, "4103"},
        {"garbage", {'h', 'e', 'l', 'l', 'o', '!'}, "4104"},
        {"an over-long message", std::vector<std::uint8_t>(200, 1), "4104"},
        {"another version", {1, 9, 4, 2, 'c', '2'}, "4105"},
        {"a backend that is none", {1, 1, 77, 2, 'c', '2'}, "4104"},
        {"no session named", {1, 1, 4, 0}, "4102"},
        {"a session id with a slash", {1, 1, 4, 3, '.', '/', 'x'}, "4104"},
    };
    for (const Case& c : cases) {
        Client bad(Path());
        ASSERT_TRUE(bad.Connected()) << c.name;
        if (c.first.empty()) {
            bad.Hello("c1");
        } else {
            bad.Send(c.first);
        }
        EXPECT_EQ(bad.Next(), c.answer) << c.name;
        EXPECT_EQ(bad.Next(), "closed") << c.name;
    }
    EXPECT_EQ(LinesWith("refused"), 5u) << "five lines a window, the rest counted";
    const std::uint8_t key[2] = {1, 63};
    EXPECT_TRUE(host->SendToAgent(host->ActiveAgent(), key, sizeof key));
    EXPECT_EQ(good.Next(), "013f") << "the welcomed agent types on";
    EXPECT_EQ(queue.Count(SessionAgentNotice::Joined), 1u);
}

TEST_F(SessionAgentHostFixture, AnotherUserIsRefusedBeforeAByteIsRead) {
    {
        std::lock_guard lock(seat.mutex);
        seat.allowed = ::getuid() + 1;
    }
    Client other(Path());
    // Nothing sent: the answer comes from the credentials alone.
    EXPECT_EQ(other.Next(), "4101");
    EXPECT_EQ(other.Next(), "closed");
    EXPECT_EQ(LinesWith("this user may not type"), 1u);
}

TEST_F(SessionAgentHostFixture, ASilentClientIsSentAwayAfterTheHelloTime) {
    Client silent(Path());
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(silent.Next(4000ms), "4104");
    EXPECT_GE(std::chrono::steady_clock::now() - began, kAgentHelloTimeout - 100ms);
    EXPECT_EQ(LinesWith("sent no hello"), 1u);
}

TEST_F(SessionAgentHostFixture, TheRelayTypesOnlyForTheActiveSessionAndLetsGo) {
    Client relayed(Path());
    relayed.Hello("c1", AgentBackendKind::UinputRelay);
    ASSERT_EQ(relayed.Next(), kWelcome);
    relayed.Event({WireType::Key, 1, 30, 0, 0});
    relayed.Event({WireType::Button, 1, 0x110, 0, 0});
    relayed.Event({WireType::Sync, 0, 0, 0, 0});
    ASSERT_TRUE(Within(3000ms, [&] { return relay.Get().size() == 3; }));
    SwitchTo("c2");
    ASSERT_TRUE(Within(3000ms, [&] { return relay.Get().size() == 6; }));
    EXPECT_EQ(relay.Get(),
              (std::vector<std::string>{"key 30 1", "button 272 1", "sync", "key 30 0", "button 272 0", "sync"}));
    relayed.Event({WireType::Key, 1, 31, 0, 0});
    relayed.Event({WireType::Sync, 0, 0, 0, 0});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(relay.Get().size(), 6u) << "an inactive session's agent types nothing";

    // An event that is none ends the connection.
    relayed.Send({2, 1, 0, 0, 0, 0, 0, 9});
    EXPECT_EQ(relayed.Next(), "closed");
    EXPECT_EQ(LinesWith("not an input event"), 0u) << "said in the Left notice's text, not as a refusal";
    EXPECT_TRUE(Within(3000ms, [&] { return queue.Count(SessionAgentNotice::Left) == 1; }));
}

}  // namespace
}  // namespace zel::posix
