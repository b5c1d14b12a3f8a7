// The event log line format and the standard-error sink.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/posix/service/PosixEventLog.h"
#include "resources/EventCatalogue.h"

namespace zel::posix {
namespace {

// Checks the event text in two stages: a parameterised test compares FormatEventLine with one
// whole expected line per case, and a fixture then sends reports through PosixEventLog into a pipe
// and reads the bytes back. The string count of a case is taken from its vector, so count and
// array cannot disagree. A report needs a source from RegisterEventSource first, and the fixture
// keeps both pipe ends open for the whole test.
struct LineCase {
    const char* name;
    std::uint16_t type;
    std::uint32_t id;
    std::vector<const char*> strings;
    std::string line;
};

class EventLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(EventLineTest, TheLineHasIdTypeAndTheRenderedText) {
    const LineCase& c = GetParam();
    EXPECT_EQ(FormatEventLine(c.type, c.id, static_cast<std::uint16_t>(c.strings.size()), c.strings.data()), c.line);
}

// The message decides where each string goes, not the order of the array: "5100", "10048" becomes
// "error 10048 listening to port 5100". A carriage return and a line feed each turn into one
// space, hence the two spaces in "On  Close". A type without a word of its own is printed as a
// number, as 0x0040 is.
INSTANTIATE_TEST_SUITE_P(
    Entries, EventLineTest,
    ::testing::Values(
        LineCase{"Listening",
                 kEventlogInformationType,
                 0x40000004,
                 {"ZelService", "5100"},
                 "event 0x40000004 information ZelService: listening to port 5100"},
        LineCase{"Terminated",
                 kEventlogSuccess,
                 0x00000002,
                 {"ZelService"},
                 "event 0x00000002 success ZelService: terminated"},
        LineCase{"ListenErrorPlacesTheThirdStringFirst",
                 kEventlogWarningType,
                 0xC0000006,
                 {"ZelService", "5100", "10048"},
                 "event 0xc0000006 warning ZelService: error 10048 listening to port 5100"},
        LineCase{"ReadError",
                 kEventlogErrorType,
                 0xC000000C,
                 {"ZelService", "0x00000005"},
                 "event 0xc000000c error ZelService: read error 0x00000005"},
        LineCase{"LineBreaksInAStringStayOnOneLine",
                 kEventlogWarningType,
                 0x80000005,
                 {"ZelService", "10054", "On\r\nClose"},
                 "event 0x80000005 warning ZelService: socket error 10054 (On  Close)"},
        LineCase{
            "OtherType", 0x0040, 0x00000002, {"ZelService"}, "event 0x00000002 type-0x0040 ZelService: terminated"}),
    [](const auto& info) { return std::string(info.param.name); });

class PosixEventLogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pipe2(ends_, O_CLOEXEC | O_NONBLOCK), 0); }
    void TearDown() override {
        close(ends_[0]);
        close(ends_[1]);
    }
    // The write end is still open, so read would never see an end of file; the non-blocking pipe
    // makes it fail once empty, and that ends the loop.
    std::string Drain() {
        std::string out;
        char chunk[512];
        ssize_t got;
        while ((got = read(ends_[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(got));
        return out;
    }
    int ends_[2] = {-1, -1};
};

TEST_F(PosixEventLogTest, EachReportIsOneLineOnTheDescriptor) {
    PosixEventLog log(LogTarget::Stderr, ends_[1]);
    EventSource source = log.RegisterEventSource("ZelService");
    ASSERT_NE(source, EventSource::Null());
    const char* strings[] = {"ZelService", "5100"};
    EXPECT_TRUE(log.ReportEvent(source, kEventlogInformationType, 0, 0x40000004, 2, strings));
    // Count 1 offers only the first string of the two, which is all the "terminated" text uses.
    EXPECT_TRUE(log.ReportEvent(source, kEventlogSuccess, 0, 0x00000002, 1, strings));
    EXPECT_EQ(Drain(),
              "event 0x40000004 information ZelService: listening to port 5100\n"
              "event 0x00000002 success ZelService: terminated\n");
    EXPECT_TRUE(log.DeregisterEventSource(source));
    EXPECT_FALSE(log.ReportEvent(source, kEventlogSuccess, 0, 0x00000002, 1, strings));
    EXPECT_FALSE(log.DeregisterEventSource(source));
    // An empty pipe shows that the refused report wrote nothing before it failed.
    EXPECT_EQ(Drain(), "");
}

TEST_F(PosixEventLogTest, BadArgumentsAndAFailingWriteAreReportedAsFailure) {
    PosixEventLog log(LogTarget::Stderr, ends_[1]);
    EXPECT_EQ(log.RegisterEventSource(nullptr), EventSource::Null());
    EventSource source = log.RegisterEventSource("ZelService");
    // One string is promised but the array is null, so the call has to fail without reading it.
    EXPECT_FALSE(log.ReportEvent(source, kEventlogSuccess, 0, 2, 1, nullptr));
    // /dev/full can be opened but fails every write with ENOSPC, so the failure below comes from
    // the write itself and not from opening or registering.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    PosixEventLog failing(LogTarget::Stderr, full);
    EventSource other = failing.RegisterEventSource("ZelService");
    const char* strings[] = {"ZelService"};
    EXPECT_FALSE(failing.ReportEvent(other, kEventlogSuccess, 0, 2, 1, strings));
    close(full);
}

TEST_F(PosixEventLogTest, TheJournalIsChosenOnlyWhereTheBuildHasIt) {
    PosixEventLog log(LogTarget::Journal, ends_[1]);
    // Without journal support in the build the request falls back to standard error, so the
    // expected target is worked out at run time.
    EXPECT_EQ(log.Target(), PosixEventLog::JournalAvailable() ? LogTarget::Journal : LogTarget::Stderr);
}

}  // namespace
}  // namespace zel::posix
