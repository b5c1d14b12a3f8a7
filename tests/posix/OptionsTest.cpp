// The daemon's command line and the record input sink.
#include <gtest/gtest.h>

#include "platform/InputRecordText.h"
#include "platform/posix/desktop/RecordSink.h"
#include "platform/posix/service/PosixOptions.h"
#include "tests/posix/TestSupport.h"

namespace zel::posix {
namespace {

// Runs the daemon's option parser on argument lists built in memory, and the record input sink on
// a file in a temporary directory. Parse puts a program name in front, as main would receive it,
// and the tests look at the options that come back or, when there are none, at the error text. The
// sink test that writes a file opens a desktop, attaches to it, sends, goes back and closes, and
// then compares the file with the exact text expected.
std::optional<DaemonOptions> Parse(std::vector<const char*> args, std::string* error) {
    args.insert(args.begin(), "zelservice");
    return ParseDaemonOptions(static_cast<int>(args.size()), args.data(), error);
}

TEST(DaemonOptions, DefaultsFitAnInstallation) {
    std::string error;
    auto options = Parse({}, &error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->settingsPath, "/etc/zelservice/zelservice.reg");
    EXPECT_EQ(options->controlPath, "/run/zelservice/control");
    EXPECT_EQ(options->devicesDir, "/run/zelservice/devices");
    EXPECT_EQ(options->input.kind, InputSpec::Kind::XTest);
    // An empty log means that the option was not given, which differs from naming either target.
    EXPECT_FALSE(options->log.has_value());
    EXPECT_FALSE(options->help);
}

TEST(DaemonOptions, EveryOptionTakesItsValueInEitherForm) {
    std::string error;
    // The two forms are mixed on purpose: "--settings" takes the next argument as its value, while
    // "--devices=/d" carries its own after the equals sign. The input value is split again, so
    // "record:/tmp/r" gives the kind Record and the path "/tmp/r".
    auto options =
        Parse({"--settings", "/s.reg", "--devices=/d", "--input", "record:/tmp/r", "--log=stderr", "--control", "/c"},
              &error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->settingsPath, "/s.reg");
    EXPECT_EQ(options->devicesDir, "/d");
    EXPECT_EQ(options->input.kind, InputSpec::Kind::Record);
    EXPECT_EQ(options->input.recordPath, "/tmp/r");
    EXPECT_EQ(options->log, LogTarget::Stderr);
    EXPECT_EQ(options->controlPath, "/c");
    EXPECT_EQ(Parse({"--input=uinput", "--log", "journal"}, &error)->input.kind, InputSpec::Kind::Uinput);
    EXPECT_TRUE(Parse({"--help"}, &error)->help);
}

struct BadCase {
    const char* name;
    std::vector<const char*> args;
    const char* mentions;  // the error names what was wrong
};

class DaemonBadOptionTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(DaemonBadOptionTest, ABadArgumentGetsAClearMessage) {
    std::string error;
    EXPECT_FALSE(Parse(GetParam().args, &error));
    // Only a part of the message is looked for, so its wording may change as long as it still
    // names the argument at fault.
    EXPECT_NE(error.find(GetParam().mentions), std::string::npos) << error;
}

// A value that is there but blank is an error too: "--control=" does not set an empty path, and
// "record:" without a file is refused.
INSTANTIATE_TEST_SUITE_P(Cases, DaemonBadOptionTest,
                         ::testing::Values(BadCase{"Unknown", {"--port", "1"}, "--port"},
                                           BadCase{"Positional", {"start"}, "start"},
                                           BadCase{"MissingValue", {"--settings"}, "--settings needs a value"},
                                           BadCase{"EmptyValue", {"--control="}, "--control"},
                                           BadCase{"BadLog", {"--log", "syslog"}, "syslog"},
                                           BadCase{"BadInput", {"--input", "x11"}, "x11"},
                                           BadCase{"RecordWithoutFile", {"--input=record:"}, "record:FILE"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DaemonOptions, TheJournalIsTheDefaultOnlyUnderSystemd) {
    EXPECT_EQ(DefaultLogTarget(nullptr, nullptr), LogTarget::Stderr);
    EXPECT_EQ(DefaultLogTarget("", ""), LogTarget::Stderr);
    // Whether the journal can be reached depends on the machine running the test, so the expected
    // target is asked for here. Either of the two values is then enough by itself to choose it.
    const LogTarget underSystemd = PosixEventLog::JournalReachable() ? LogTarget::Journal : LogTarget::Stderr;
    EXPECT_EQ(DefaultLogTarget("8:1234", nullptr), underSystemd);
    EXPECT_EQ(DefaultLogTarget(nullptr, "0123abcd"), underSystemd);
}

TEST(RecordSink, TheRecordSinkWritesOneLinePerRecordInOrder) {
    test::TempDir dir;
    InputSpec spec;
    spec.kind = InputSpec::Kind::Record;
    spec.recordPath = dir.File("records");
    std::vector<InputRecord> records(3);
    records[0].type = kInputKeyboard;
    records[0].ki.wVk = 0x41;
    records[0].ki.wScan = 0x1e;
    // A copy of the key press that differs only in its flags, which makes it the release of the
    // same key.
    records[1] = records[0];
    records[1].ki.dwFlags = kKeyeventfKeyUp;
    records[2].type = kInputMouse;
    records[2].mi.dx = -3;
    records[2].mi.dwFlags = kMouseeventfMove;
    {
        // The inner block destroys the sink before the file is read, so the comparison sees what
        // is there once the sink is gone.
        RecordSink input(spec);
        DesktopHandle desktop = input.OpenInputDesktop(0, false, kInputDesktopAccess);
        ASSERT_NE(desktop, DesktopHandle::Null());
        // The thread's earlier desktop is remembered so that the thread can leave the opened one
        // before it is closed.
        const DesktopHandle own = input.GetThreadDesktop(0);
        EXPECT_TRUE(input.SetThreadDesktop(desktop));
        // Sending 2 records and then 1 shows that a later call adds to the file instead of
        // replacing it, and that the result is the number of records taken.
        EXPECT_EQ(input.SendInput(2, records.data()), 2u);
        EXPECT_EQ(input.SendInput(1, records.data() + 2), 1u);
        EXPECT_TRUE(input.SetThreadDesktop(own));
        EXPECT_TRUE(input.CloseDesktop(desktop));
    }
    EXPECT_EQ(test::ReadFile(spec.recordPath),
              "key vk=0x41 scan=0x001e flags=0x0000\n"
              "key vk=0x41 scan=0x001e flags=0x0002\n"
              "mouse dx=-3 dy=0 data=0 flags=0x0001\n");
}

TEST(RecordSink, ASinkThatCannotDeliverRefusesTheDesktopAndSaysWhy) {
    InputSpec spec;
    spec.kind = InputSpec::Kind::Record;
    spec.recordPath = "/nonexistent/dir/records";
    RecordSink input(spec);
    EXPECT_EQ(input.OpenInputDesktop(0, false, kInputDesktopAccess), DesktopHandle::Null());
    InputRecord record;
    EXPECT_EQ(input.SendInput(1, &record), 0u);
    // The daemon refuses to start with this reason (DesktopInput::Refusal).
    EXPECT_EQ(input.OpenError(), "cannot open /nonexistent/dir/records: No such file or directory");
}

}  // namespace
}  // namespace zel::posix
