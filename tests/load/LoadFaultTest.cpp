// Load and fault tests of the real daemon on loopback: a peer flooding key
// messages in random segments, connect-and-reset cycles, the CAN device
// unplugged again and again during key traffic, a burst of control codes,
// and garbage on the peer socket and as pendant frames. Each is bounded in
// count and in time; none measures speed.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/load/LoadHarness.h"

namespace zel::load {
namespace {

constexpr std::uint8_t kKeyType = 0x10;
constexpr std::uint8_t kRelease = 0x80;

// Pendant codes of the unshifted letters q..p and a..l, each one record per
// press and per release, with their virtual keys.
struct Letter {
    std::uint8_t code;
    unsigned vk;
};
constexpr std::array<Letter, 19> kLetters{{{47, 'Q'},
                                           {48, 'W'},
                                           {49, 'E'},
                                           {50, 'R'},
                                           {51, 'T'},
                                           {52, 'Y'},
                                           {53, 'U'},
                                           {54, 'I'},
                                           {55, 'O'},
                                           {56, 'P'},
                                           {63, 'A'},
                                           {64, 'S'},
                                           {65, 'D'},
                                           {66, 'F'},
                                           {67, 'G'},
                                           {68, 'H'},
                                           {69, 'J'},
                                           {70, 'K'},
                                           {71, 'L'}}};

// A key record as the sink writes it: "key vk=0x41 scan=0x001e flags=0x0000".
struct KeyRecord {
    unsigned vk = 0;
    bool release = false;
    friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

std::vector<KeyRecord> KeyRecords(const std::vector<std::string>& lines) {
    std::vector<KeyRecord> keys;
    for (const auto& line : lines) {
        unsigned vk = 0, scan = 0, flags = 0;
        if (std::sscanf(line.c_str(), "key vk=0x%x scan=0x%x flags=0x%x", &vk, &scan, &flags) == 3) {
            keys.push_back({vk, (flags & 0x2) != 0});
        }
    }
    return keys;
}

std::string Show(const std::vector<KeyRecord>& keys, std::size_t around) {
    std::string text;
    const std::size_t from = around > 5 ? around - 5 : 0;
    for (std::size_t i = from; i < keys.size() && i < around + 5; ++i) {
        char item[32];
        std::snprintf(item, sizeof item, " [%zu]%c%s", i, static_cast<char>(keys[i].vk), keys[i].release ? "^" : "");
        text += item;
    }
    return text;
}

// Waits until `count` records are in, or the file stops growing for `stall`.
void WaitRecordsOrStall(const Daemon& daemon, std::size_t count, std::chrono::milliseconds stall = 3s,
                        std::chrono::milliseconds patience = 120s) {
    std::size_t last = daemon.Records().size();
    auto since = std::chrono::steady_clock::now();
    Eventually(
        [&] {
            const std::size_t now = daemon.Records().size();
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            }
            return now >= count || std::chrono::steady_clock::now() - since >= stall;
        },
        patience);
}

// Waits until the record file stops growing for `quiet`.
void WaitQuiet(const Daemon& daemon, std::chrono::milliseconds quiet = 300ms) {
    WaitRecordsOrStall(daemon, std::numeric_limits<std::size_t>::max(), quiet, kLoadPatience);
}

class LoadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(daemon.Start()) << daemon.Describe(); }
    void TearDown() override {
        EXPECT_TRUE(daemon.Running()) << "the daemon ended during the test\n" << daemon.Describe();
    }

    // A letter press and its release through the peer, and both records.
    void ExpectPeerKeyTranslated() {
        PeerSocket peer;
        ASSERT_TRUE(peer.Connect(daemon.Port())) << daemon.Describe();
        WaitQuiet(daemon);
        const std::size_t before = daemon.Records().size();
        const std::vector<std::uint8_t> key{kKeyType, 63, kKeyType, 63 | kRelease};
        ASSERT_TRUE(peer.Send(key));
        EXPECT_TRUE(daemon.WaitRecords(before + 2, 10s)) << "a good key after the load was not translated\n"
                                                         << daemon.Describe();
    }

    Daemon daemon;
    std::mt19937 random{5100};
};

// 100,000 key messages in one burst, cut into random segments. Most carry
// codes the key table ignores, so the main thread keeps up; every 1000th is a
// letter whose record shows where the stream stands. A message misframed
// turns the following bytes into other messages until the next letter is
// lost or wrong; one doubled or lost in bulk shows as letters doubled or
// missing.
TEST_F(LoadTest, PeerFloodArrivesWholeAndInOrderWhateverTheSegments) {
    constexpr int kMessages = 100000;
    constexpr int kMarkerEvery = 1000;
    std::vector<std::uint8_t> ignored;
    for (int code = 0; code < 0x100; ++code) {
        const int key = code & 0x7F;
        if (key == 0 || key > 89) ignored.push_back(static_cast<std::uint8_t>(code));
    }
    std::vector<std::uint8_t> stream;
    std::vector<KeyRecord> expected;
    std::uniform_int_distribution<std::size_t> pick(0, ignored.size() - 1);
    for (int i = 0; i < kMessages; ++i) {
        stream.push_back(kKeyType);
        if (i % kMarkerEvery == kMarkerEvery - 1) {
            const int marker = i / kMarkerEvery;
            const Letter& letter = kLetters[(marker / 2) % kLetters.size()];
            const bool release = (marker & 1) != 0;
            stream.push_back(static_cast<std::uint8_t>(letter.code | (release ? kRelease : 0)));
            expected.push_back({letter.vk, release});
        } else {
            stream.push_back(ignored[pick(random)]);
        }
    }

    PeerSocket peer;
    ASSERT_TRUE(peer.Connect(daemon.Port())) << daemon.Describe();
    ASSERT_TRUE(daemon.WaitLog("connected to", 1)) << daemon.Describe();
    std::uniform_int_distribution<std::size_t> segment(1, 1460);
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::min(segment(random), stream.size() - at);
        ASSERT_TRUE(peer.Send(stream.data() + at, n)) << "the daemon stopped reading";
        at += n;
    }

    WaitRecordsOrStall(daemon, expected.size());
    ASSERT_GE(daemon.Records().size(), expected.size())
        << daemon.Records().size() << " of " << expected.size() << " marker records\n"
        << daemon.Describe();
    WaitQuiet(daemon);
    const std::vector<KeyRecord> got = KeyRecords(daemon.Records());
    ASSERT_EQ(got.size(), expected.size()) << "records beyond the markers: a message doubled or misframed";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(got[i], expected[i]) << "marker " << i << " out of step:" << Show(got, i);
    }
    EXPECT_EQ(daemon.CountLog("socket error"), 0u) << daemon.Describe();
}

// Letter keys from a peer faster than the main thread can deliver them
// (each record is followed by its 1 ms pause): 15,000 key messages at
// once. None may be dropped on the way to the main thread, whose queue
// holds 10,000 messages.
TEST_F(LoadTest, PeerKeysFasterThanTheirRecordsAreNotDropped) {
    constexpr int kMessages = 15000;
    std::vector<std::uint8_t> stream;
    std::vector<KeyRecord> expected;
    for (int i = 0; i < kMessages; ++i) {
        const Letter& letter = kLetters[(i / 2) % kLetters.size()];
        const bool release = (i & 1) != 0;
        stream.push_back(kKeyType);
        stream.push_back(static_cast<std::uint8_t>(letter.code | (release ? kRelease : 0)));
        expected.push_back({letter.vk, release});
    }
    PeerSocket peer;
    ASSERT_TRUE(peer.Connect(daemon.Port())) << daemon.Describe();
    ASSERT_TRUE(peer.Send(stream)) << "the daemon stopped reading";
    WaitRecordsOrStall(daemon, expected.size());
    WaitQuiet(daemon);
    const std::vector<KeyRecord> got = KeyRecords(daemon.Records());
    ASSERT_EQ(got.size(), expected.size()) << "keys were dropped on the way to the main thread";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(got[i], expected[i]) << "record " << i << " out of step:" << Show(got, i);
    }
}

// A pendant key during a peer burst of 20,000 key pairs in one write: it
// waits behind no more than kPeerBacklogLimit peer records (about 1 ms
// each), not behind the burst. Before, about 10,000 peer records were queued
// ahead of it and it came 10.8 s late. The bound asserted leaves room for a
// loaded debug build; the figure measured is printed.
TEST_F(LoadTest, APendantKeyDuringAPeerBurstWaitsBehindAFewPeerRecords) {
    constexpr int kPairs = 20000;
    constexpr auto kBound = 500ms;
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < kPairs; ++i) {
        const Letter& letter = kLetters[i % 10];  // q..p: the pendant's 'a' stands out
        stream.insert(stream.end(),
                      {kKeyType, letter.code, kKeyType, static_cast<std::uint8_t>(letter.code | kRelease)});
    }
    PeerSocket peer;
    ASSERT_TRUE(peer.Connect(daemon.Port())) << daemon.Describe();
    ASSERT_TRUE(daemon.WaitLog("connected to", 1)) << daemon.Describe();
    // The daemon reads only what its backlog has room for: the rest waits in
    // the socket buffers, so the write goes from another thread.
    std::thread writer([&] { peer.Send(stream); });
    ASSERT_TRUE(daemon.WaitRecords(200, 10s)) << daemon.Describe();
    const auto sent = std::chrono::steady_clock::now();
    daemon.Pendant().Write("key 63\n");
    const bool came = Eventually(
        [&] {
            for (const KeyRecord& key : KeyRecords(daemon.Records())) {
                if (key.vk == 'A' && !key.release) return true;
            }
            return false;
        },
        20s);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::printf("pendant key during a peer burst of %d key pairs: recorded after %lld ms\n", kPairs,
                static_cast<long long>(waited.count()));
    daemon.Pendant().Write("release 63\n");
    ::shutdown(peer.Fd(), SHUT_RDWR);  // ends a send still blocked
    writer.join();
    peer.Reset();
    ASSERT_TRUE(came) << daemon.Describe();
    EXPECT_LT(waited, kBound);
}

// A thousand peers that connect and reset at once. The service accepts
// each, logs the reset, keeps listening, and ends with the descriptors it
// started with.
TEST_F(LoadTest, ConnectAndResetCyclesLeaveTheServiceListeningWithoutLeaks) {
    constexpr std::size_t kCycles = 1000;
    const std::size_t descriptorsBefore = daemon.Descriptors();
    for (std::size_t i = 0; i < kCycles; ++i) {
        PeerSocket peer;
        ASSERT_TRUE(peer.Connect(daemon.Port())) << "cycle " << i << ": the service did not listen again\n"
                                                 << daemon.Describe();
        ASSERT_TRUE(daemon.WaitLog("connected to", i + 1, 10s)) << "cycle " << i << "\n" << daemon.Describe();
        peer.Reset();
    }
    // None of them talked, so none took the one place: the listener was
    // never closed, and each connection's end is logged once.
    ASSERT_TRUE(daemon.WaitLog("(OnClose)", kCycles, 20s)) << daemon.Describe();
    EXPECT_EQ(daemon.CountLog("listening to port"), 1u);
    EXPECT_EQ(daemon.CountLog("(OnClose)"), kCycles);
    EXPECT_EQ(daemon.Descriptors(), descriptorsBefore) << "descriptors leaked over the cycles";
    ExpectPeerKeyTranslated();
}

// The CAN device goes away and comes back a hundred times while keys are
// arriving. Each time the service reconnects once (no storm), and the keys
// that reach it are translated once each and in order: a second read
// outstanding would lose or double frames.
// Each unplug follows the last reconnect closely, so each reconnect waits
// longer than the one before (up to 5 s): seven cycles take about 6 s.
TEST_F(LoadTest, CanDeviceUnpluggedDuringKeyTrafficReconnectsEveryTime) {
    constexpr std::size_t kCycles = 7;
    Process& sim = daemon.Pendant();
    const LogWatcher& simOut = daemon.PendantOutput();
    std::vector<KeyRecord> sent;
    std::size_t next = 0;
    const auto keyLines = [&](int pairs) {
        std::string lines;
        for (int k = 0; k < pairs; ++k) {
            const Letter& letter = kLetters[next++ % kLetters.size()];
            lines += "key " + std::to_string(letter.code) + "\nrelease " + std::to_string(letter.code) + "\n";
            sent.push_back({letter.vk, false});
            sent.push_back({letter.vk, true});
        }
        return lines;
    };
    const std::size_t opensBefore = simOut.Count("open LumCanPnP");
    for (std::size_t i = 0; i < kCycles; ++i) {
        sim.Write(keyLines(2) + "unplug can\n");
        ASSERT_TRUE(Eventually([&] { return simOut.Count("open LumCanPnP") >= opensBefore + i + 1; }, 10s))
            << "cycle " << i << ": the service did not reopen the CAN device\n"
            << daemon.Describe();
        // Keys sent while the reconnect waits are lost; these follow it.
        sim.Write(keyLines(1));
    }
    // Keys after the last reconnect arrive in full.
    WaitQuiet(daemon);
    const std::size_t before = daemon.Records().size();
    sim.Write(keyLines(3));
    ASSERT_TRUE(daemon.WaitRecords(before + 6, 10s)) << daemon.Describe();
    WaitQuiet(daemon);

    // Some keys sent around an unplug are lost with the connection; the rest
    // come in the order sent, none twice.
    const std::vector<KeyRecord> got = KeyRecords(daemon.Records());
    std::size_t at = 0;
    for (std::size_t i = 0; i < got.size(); ++i, ++at) {
        while (at < sent.size() && !(sent[at] == got[i])) ++at;
        ASSERT_LT(at, sent.size()) << "record " << i << " is not in the order sent, or came twice:" << Show(got, i);
    }
    EXPECT_GE(got.size(), sent.size() / 2) << "most keys were lost";
    EXPECT_EQ(simOut.Count("open LumCanPnP"), opensBefore + kCycles) << "more reconnects than unplugs";
    EXPECT_EQ(daemon.CountLog("driver opened"), 1 + kCycles) << daemon.Describe();
}

// Ten thousand control codes in a burst on the control socket: each is
// answered, the display frames go out with the last levels asked for, and
// the service still runs and translates keys.
TEST_F(LoadTest, ControlCodeBurstIsAnsweredAndTheServiceGoesOn) {
    constexpr std::size_t kCodes = 10000;
    std::vector<unsigned> codes;
    for (std::size_t i = 0; i < kCodes; ++i) {
        codes.push_back(i % 40 == 39 ? 0x90u : static_cast<unsigned>(0xA0 + random() % 32));
    }
    unsigned lastContrast = 0, lastBright = 0;
    for (unsigned code : codes) {
        if (code >= 0xA0 && code <= 0xAF) lastContrast = code & 0xF;
        if (code >= 0xB0 && code <= 0xBF) lastBright = code & 0xF;
    }
    ControlClient control;
    ASSERT_TRUE(control.Connect(daemon.ControlPath()));
    // Pipelined, with at most a window of requests unanswered: the server
    // drops a client whose replies it cannot hand over at once.
    constexpr std::size_t kWindow = 64;
    std::vector<std::string> replies;
    for (std::size_t sent = 0; sent < kCodes;) {
        std::string burst;
        const std::size_t end = std::min(kCodes, sent + kWindow);
        for (; sent < end; ++sent) {
            char line[32];
            std::snprintf(line, sizeof line, "control 0x%02X\n", codes[sent]);
            burst += line;
        }
        ASSERT_TRUE(control.Send(burst)) << "the control socket closed after " << replies.size() << " replies";
        const auto got = control.ReadLines(sent - replies.size(), 30s);
        replies.insert(replies.end(), got.begin(), got.end());
        ASSERT_EQ(replies.size(), sent) << daemon.Describe();
    }
    ASSERT_EQ(replies.size(), kCodes) << daemon.Describe();
    for (std::size_t i = 0; i < replies.size(); ++i) ASSERT_EQ(replies[i], "result 0") << "reply " << i;

    ASSERT_TRUE(control.Send("status\n"));
    const auto status = control.ReadLines(1, 10s);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].rfind("status RUNNING", 0), 0u) << status[0];

    char contrast[32], bright[32];
    std::snprintf(contrast, sizeof contrast, "written 02 00 00 06 01 %02X", lastContrast);
    std::snprintf(bright, sizeof bright, "written 02 00 08 06 01 %02X", lastBright);
    const auto lastWritten = [&](const char* idBytes) {
        std::string found;
        for (const auto& line : daemon.PendantOutput().Lines()) {
            if (line.rfind(std::string("written 02 00 ") + idBytes, 0) == 0) found = line;
        }
        return found;
    };
    EXPECT_TRUE(Eventually([&] { return lastWritten("00 06").rfind(contrast, 0) == 0; }, 30s))
        << "last contrast frame: " << lastWritten("00 06");
    EXPECT_TRUE(Eventually([&] { return lastWritten("08 06").rfind(bright, 0) == 0; }, 30s))
        << "last brightness frame: " << lastWritten("08 06");
    ExpectPeerKeyTranslated();
}

// Random bytes from a peer, in random segments, then a reset. Whatever they
// made of the key state, the service survives, listens again and
// translates the next good key.
TEST_F(LoadTest, GarbageOnThePeerSocketIsSurvived) {
    for (int round = 0; round < 5; ++round) {
        PeerSocket peer;
        ASSERT_TRUE(peer.Connect(daemon.Port())) << daemon.Describe();
        std::vector<std::uint8_t> garbage(4096);
        for (auto& b : garbage) b = static_cast<std::uint8_t>(random());
        std::uniform_int_distribution<std::size_t> segment(1, 300);
        for (std::size_t at = 0; at < garbage.size();) {
            const std::size_t n = std::min(segment(random), garbage.size() - at);
            if (!peer.Send(garbage.data() + at, n)) break;
            at += n;
        }
        peer.Reset();
        ASSERT_TRUE(daemon.WaitLog("(OnClose)", static_cast<std::size_t>(round) + 1, 30s)) << daemon.Describe();
    }
    ExpectPeerKeyTranslated();
}

// Random frames from the pendant: every frame of another kind than "from
// the pendant" is logged as its own CAN error with the frame as text, frames
// with unknown ids are ignored, short frames are read errors; the next good
// key is translated.
TEST_F(LoadTest, GarbageFramesAreLoggedAndTheNextKeyIsTranslated) {
    constexpr int kFrames = 300;
    Process& sim = daemon.Pendant();
    const LogWatcher& simOut = daemon.PendantOutput();
    std::multiset<std::string> expectedErrors;
    std::size_t shortFrames = 0;
    const std::set<unsigned> handled{0x080, 0x100, 0x108, 0x110, 0x200, 0x300};
    std::string commands;
    for (int i = 0; i < kFrames; ++i) {
        std::array<std::uint8_t, 14> frame{};
        for (auto& b : frame) b = static_cast<std::uint8_t>(random());
        const int shape = static_cast<int>(random() % 3);
        std::size_t length = frame.size();
        if (shape == 0) {
            if (frame[0] == 1) frame[0] = 0x41;  // another kind
            char text[96];
            std::snprintf(text, sizeof text, "CAN error Ir:%02x ID:%02x %d %02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x",
                          frame[0], static_cast<unsigned>(frame[2] | frame[3] << 8), frame[4], frame[5], frame[6],
                          frame[7], frame[8], frame[9], frame[10], frame[11], frame[12]);
            expectedErrors.insert(text);
        } else if (shape == 1) {
            frame[0] = 1;  // from the pendant, with an id nothing handles
            while (handled.count(static_cast<unsigned>(frame[2] | frame[3] << 8)) != 0) frame[2]++;
        } else {
            length = 1 + random() % 3;  // a short read too short to decode, whatever it holds
            ++shortFrames;
        }
        std::string line = "frame";
        for (std::size_t k = 0; k < length; ++k) {
            char item[4];
            std::snprintf(item, sizeof item, " %02x", frame[k]);
            line += item;
        }
        commands += line + "\n";
    }
    sim.Write(commands);
    // Each bad frame is written, or counted among those left out: at most
    // one line a second per event id, the number left out after it.
    auto accounted = [&](const char* text, const char* id) {
        std::size_t count = 0;
        const std::string leftOut = std::string(" more of event ") + id + " not logged";
        for (const auto& line : daemon.Log()) {
            if (line.find(text) != std::string::npos) ++count;
            const std::size_t at = line.find(leftOut);
            if (at != std::string::npos) {
                const std::size_t number = line.rfind(' ', at - 1);
                count += std::stoul(line.substr(number + 1, at - number - 1));
            }
        }
        return count;
    };
    ASSERT_TRUE(
        Eventually([&] { return accounted("CAN error", "0xc000000b") == expectedErrors.size(); }, kLoadPatience))
        << daemon.Describe();
    ASSERT_TRUE(Eventually([&] { return accounted("read error", "0xc000000c") == shortFrames; }, kLoadPatience))
        << daemon.Describe();

    std::multiset<std::string> logged;
    for (const auto& line : daemon.Log()) {
        const std::size_t at = line.find("CAN error");
        if (at != std::string::npos) logged.insert(line.substr(at));
    }
    EXPECT_GE(logged.size(), 1u);
    for (const std::string& text : logged) EXPECT_EQ(expectedErrors.count(text), 1u) << text;
    EXPECT_EQ(simOut.Count("error:"), 0u) << "the simulator refused a frame";

    WaitQuiet(daemon);
    const std::size_t before = daemon.Records().size();
    sim.Write("key 63\nrelease 63\n");
    EXPECT_TRUE(daemon.WaitRecords(before + 2, 10s)) << daemon.Describe();
}

// A CAN device entry that closes every connection right after it was
// opened: the service reconnects at once the first time, then ever later
// (100 ms doubling to 5 s), so in 5 s it opens the entry a handful of times
// and writes a handful of lines, and it still serves the peer meanwhile.
class BreakingDevice {
public:
    explicit BreakingDevice(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path - 1));
        listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 64) == 0;
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0) {
                    ++accepted_;
                    ::close(connection);
                }
            }
        });
    }
    ~BreakingDevice() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool Listening() const { return listening_; }
    int Accepted() const { return accepted_; }

private:
    int fd_ = -1;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

TEST(LoadBreakingDevice, ReconnectsBackOffAndTheLogStaysSmall) {
    DaemonOptions options;
    options.pendant = false;
    Daemon daemon(options);
    ::mkdir(daemon.DevicesDir().c_str(), 0700);
    BreakingDevice device(daemon.DevicesDir() + "/LumCanPnP");
    ASSERT_TRUE(device.Listening());
    ASSERT_TRUE(daemon.Start()) << daemon.Describe();
    ASSERT_TRUE(Eventually([&] { return device.Accepted() >= 1; }, 10s)) << daemon.Describe();
    const std::size_t linesAtStart = daemon.Log().size();
    std::this_thread::sleep_for(5s);
    const int opens = device.Accepted();
    const std::size_t lines = daemon.Log().size() - linesAtStart;
    // Reconnects at 0, 0, 0.1, 0.3, 0.7, 1.5 and 3.1 s: seven opens in 5 s.
    EXPECT_LE(opens, 10) << daemon.Describe();
    EXPECT_GE(opens, 4) << "the service stopped reconnecting\n" << daemon.Describe();
    EXPECT_LE(lines, 60u) << daemon.Describe();
    // The service is still at work.
    PeerSocket peer;
    ASSERT_TRUE(peer.Connect(daemon.Port())) << daemon.Describe();
    const std::size_t before = daemon.Records().size();
    ASSERT_TRUE(peer.Send({kKeyType, 63, kKeyType, 63 | kRelease}));
    EXPECT_TRUE(daemon.WaitRecords(before + 2, 10s)) << daemon.Describe();
    EXPECT_TRUE(daemon.Running()) << daemon.Describe();
}

}  // namespace
}  // namespace zel::load
