// The daemon's status board: what the core reports and how `zelctl status`
// shows it, and that reports from several threads meet a reader safely.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/posix/service/PosixStatusBoard.h"

namespace zel::posix {
namespace {

using std::chrono::seconds;

TEST(StatusSpan, ASpanReadsInItsTwoLargestUnits) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    const Case cases[] = {{0, "0 s"},
                          {59, "59 s"},
                          {60, "1 min"},
                          {61, "1 min 1 s"},
                          {3600, "1 h"},
                          {3661, "1 h 1 min"},
                          {86400 + 7200, "1 d 2 h"},
                          {-5, "0 s"},
                          {90061, "1 d 1 h"}};
    for (const Case& c : cases) EXPECT_EQ(SpanText(seconds(c.seconds)), c.text) << c.seconds;
}

// The lines without the wall times, which depend on the time zone.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        EXPECT_EQ(line.rfind("detail ", 0), 0u) << line;
        lines.push_back(line.substr(7));
        start = end + 1;
    }
    return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& begin, const std::string& end = "") {
    for (const auto& line : lines) {
        if (line.rfind(begin, 0) == 0 && line.size() >= end.size() &&
            line.compare(line.size() - end.size(), end.size(), end) == 0) {
            return true;
        }
    }
    return false;
}

TEST(StatusBoard, EachPartShowsItsStateAndSinceWhen) {
    const auto start = std::chrono::system_clock::now();
    PosixStatusBoard board(start - seconds(125));
    board.DriverState("\\\\.\\LumCanPnP", false);
    board.DriverState("\\\\.\\NuvRax", false);
    board.DriverState("\\\\.\\LumCanPnP", true);
    board.DriverState("\\\\.\\LumCanPnP", true);  // no change: the time it opened stays
    board.PeerListening("0.0.0.0:5100");
    board.KeyPassed();
    board.KeyPassed();

    // Reported a moment after start: 4 or 5 s before the time asked about.
    auto lines = Lines(board.Describe("/etc/none/zelservice.reg", "uinput (virtual devices)", start + seconds(5)));
    EXPECT_EQ(lines.at(0), "pid: " + std::to_string(getpid()));
    EXPECT_TRUE(Has(lines, "up: 2 min 10 s, since ")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(Has(lines, "settings file: /etc/none/zelservice.reg (cannot be read now"));
    EXPECT_TRUE(Has(lines, "input: uinput (virtual devices)"));
    EXPECT_TRUE(Has(lines, "driver \\\\.\\LumCanPnP: open since ", "s ago)"));
    EXPECT_TRUE(Has(lines, "driver \\\\.\\NuvRax: not open since ", "s ago)"));
    EXPECT_TRUE(Has(lines, "peer: listening on 0.0.0.0:5100 since "));
    EXPECT_TRUE(Has(lines, "key events since start: 2"));

    // The peer arrives: the listener is closed meanwhile, and the peer is shown.
    board.PeerListening("");
    board.PeerConnected("127.0.0.1:40001");
    lines = Lines(board.Describe("", "", start));
    EXPECT_TRUE(Has(lines, "peer: connected from 127.0.0.1:40001 since "));
    EXPECT_TRUE(Has(lines, "settings file: none"));
    EXPECT_TRUE(Has(lines, "input: not chosen yet"));
    board.PeerConnected("");
    EXPECT_TRUE(Has(Lines(board.Describe("", "", start)), "peer: not listening"));
}

// Under ThreadSanitizer: the driver, worker and main threads report while
// the service manager's thread reads.
TEST(StatusBoard, ReportsFromSeveralThreadsMeetTheReader) {
    PosixStatusBoard board;
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    writers.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) board.DriverState(i % 2 ? "a" : "b", i % 3 == 0);
    });
    writers.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
            board.PeerListening(i % 2 ? "0.0.0.0:1" : "");
            board.PeerConnected(i % 2 ? "" : "127.0.0.1:2");
        }
    });
    writers.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) board.KeyPassed();
    });
    std::thread reader([&] {
        while (!done.load()) board.Describe("", "", std::chrono::system_clock::now());
    });
    for (auto& writer : writers) writer.join();
    done.store(true);
    reader.join();
    EXPECT_TRUE(Has(Lines(board.Describe("", "", std::chrono::system_clock::now())), "key events since start: 2000"));
}

}  // namespace
}  // namespace zel::posix
