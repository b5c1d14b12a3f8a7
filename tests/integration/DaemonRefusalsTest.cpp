// zelservice command lines that cannot work: each gives one line that names
// the thing, the reason and what to do, and an exit status systemd sees; the
// service never starts. And what may be missing at start (the default
// settings file, a devices folder not made yet): the daemon starts and says
// so once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/posix/desktop/UinputInput.h"
#include "tests/support/Files.h"
#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/Settings.h"
#include "tests/support/TempDir.h"

namespace zel::test {
namespace {

namespace fs = std::filesystem;

// Starts the built zelservice with one option at a time made unusable and checks its exit status,
// its single line of error text and that no control socket appears. The fixture fills a folder
// with working settings and with the wrong kinds of file; CommandLine lays a case's options over a
// complete working set, so the altered option is the only thing wrong. Two further tests leave a
// settings file or devices folder missing, wait for the control socket as the sign of a start,
// stop the daemon and count its messages in the log.
struct RefusalCase {
    // Shown when a check fails. The beginning also matters: a label starting with "uinput_without"
    // is passed over where uinput can be used.
    const char* label;
    std::map<std::string, std::string> options;  // over the working command line; "@" is the test's folder
    const char* display;                         // DISPLAY for the case; null: unset
    int status;
    std::vector<std::string> says;  // parts of the one line
};

// The "@" paths name what SetUp creates, so the two change together. The paths under /no/such must
// not exist on the machine.
std::vector<RefusalCase> Cases() {
    return {
        {"settings_missing",
         {{"--settings", "/no/such.reg"}},
         nullptr,
         1,
         {"--settings /no/such.reg: cannot be read (No such file or directory)", "leave --settings out"}},
        {"settings_a_folder", {{"--settings", "@"}}, nullptr, 1, {"cannot be read (not a regular file but a folder)"}},
        // Before, the start blocked in open() for good, deaf to SIGTERM.
        {"settings_a_fifo",
         {{"--settings", "@/pipe.reg"}},
         nullptr,
         1,
         {"cannot be read (not a regular file but a FIFO)"}},
        {"settings_not_a_registry_file",
         {{"--settings", "@/notes.txt"}},
         nullptr,
         1,
         {"the first line is \"Port=5100\"", "nothing is read"}},
        {"devices_a_file", {{"--devices", "@/notes.txt"}}, nullptr, 1, {"notes.txt: not a folder"}},
        {"uinput_without_the_device",
         {{"--input", "uinput"}},
         ":0",
         1,
         {"--input uinput: cannot open /dev/uinput", "modprobe uinput"}},
        {"uinput_layout_xkb_lacks",
         {{"--input", "uinput:zz"}},
         nullptr,
         1,
         {"--input uinput:zz: no XKB keymap for layout \"zz\"", "layout XKB knows"}},
        {"xtest_without_display", {{"--input", "xtest"}}, nullptr, 1, {"--input xtest: DISPLAY is not set"}},
        {"xtest_without_a_server",
         {{"--input", "xtest"}},
         ":999",
         1,
         {"--input xtest: cannot open the X display :999", "XAUTHORITY"}},
        {"record_into_a_missing_folder",
         {{"--input", "record:/no/such/dir/x"}},
         nullptr,
         1,
         {"--input record:/no/such/dir/x: cannot open /no/such/dir/x: No such file or directory", "record:-"}},
    };
}

class DaemonRefusals : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(ZelservicePath())) GTEST_SKIP() << "zelservice not built";
        ASSERT_TRUE(dir_.Made());
        fs::create_directory(dir_ / "devices");
        // The good settings file, used by each case that does not replace --settings.
        dir_.Write("settings.reg", ParameterSettingsWithPort(5100));
        // The settings case expects this very text, quoted as the first line, in its message; the
        // devices case uses the same file as something that is not a folder.
        dir_.Write("notes.txt", "Port=5100\n");
        // Nothing ever writes to this FIFO, so a plain blocking open for reading would wait
        // without end.
        ASSERT_EQ(::mkfifo(dir_.File("pipe.reg").c_str(), 0600), 0);
    }

    // The working command line with the case's options in place of its own.
    std::vector<std::string> CommandLine(const std::map<std::string, std::string>& over) const {
        // Keyed by option name, so a case's value replaces the default and no option is given
        // twice.
        std::map<std::string, std::string> options = {{"--settings", dir_.File("settings.reg")},
                                                      {"--devices", dir_.File("devices")},
                                                      {"--input", "record:-"},
                                                      {"--control", dir_.File("control")},
                                                      {"--log", "stderr"}};
        for (const auto& [name, value] : over) {
            // "@/notes.txt" becomes the folder's path plus "/notes.txt". A lone "@" gives the
            // folder itself, as substr(1) is then empty.
            options[name] = value.starts_with("@") ? dir_.Path().string() + value.substr(1) : value;
        }
        std::vector<std::string> args = {ZelservicePath()};
        for (const auto& [name, value] : options) {
            args.push_back(name);
            args.push_back(value);
        }
        return args;
    }

    TempDir dir_{"zel-refusals"};
};

TEST_F(DaemonRefusals, EachBadCommandLineGivesOneLineAndItsStatus) {
    for (const RefusalCase& c : Cases()) {
        SCOPED_TRACE(c.label);
        // Where uinput is available, this case's command line would work and the daemon would run
        // on. The layout case has another prefix and is still run.
        if (std::string(c.label).starts_with("uinput_without") && posix::UinputAvailable()) continue;
        Launch launch{.args = CommandLine(c.options), .output = Stream::Pipe(), .error = Stream::Pipe()};
        launch.unset = kServiceManagerVariables;
        if (c.display) {
            launch.environment.push_back(std::string("DISPLAY=") + c.display);
        } else {
            // Removes a DISPLAY inherited from the desktop the tests run on, which would otherwise
            // change the outcome of the xtest case.
            launch.unset.push_back("DISPLAY");
        }
        const Finished run = RunToEnd(launch);
        EXPECT_EQ(run.status, c.status) << run.err;
        // Must come before the next check: for empty text, size() - 1 wraps round to npos, which
        // is also what find returns, and the comparison would pass.
        ASSERT_FALSE(run.err.empty());
        // The first newline has to be the last character: "abc\n" has it at 3 with a size of 4,
        // while a second line would put the first newline earlier.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line:\n" << run.err;
        EXPECT_TRUE(run.err.starts_with("zelservice: ")) << run.err;
        for (const std::string& part : c.says) EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir_ / "control")) << "the service never started";
    }
}

TEST_F(DaemonRefusals, MissingDefaultsStartAndSayItOnce) {
    if (fs::exists("/etc/zelservice/zelservice.reg")) GTEST_SKIP() << "this machine has the default settings file";
    if (fs::exists("/run/zelservice/devices")) GTEST_SKIP() << "this machine has the default devices folder";
    // Neither --settings nor --devices: their defaults are missing here.
    Process daemon;
    // Written out by hand, because CommandLine always passes --settings and --devices.
    ASSERT_TRUE(daemon.Start(
        {.args = {ZelservicePath(), "--input", "record:-", "--control", dir_.File("control"), "--log", "stderr"},
         .error = Stream::File(dir_.File("stderr.log")),
         .unset = kServiceManagerVariables}));
    ASSERT_TRUE(Eventually([&] { return fs::exists(dir_ / "control"); })) << ReadFile(dir_ / "stderr.log");
    // Stopped before the log is read, so the counts cover everything from start to end, and a
    // message repeated later would show.
    EXPECT_EQ(daemon.Stop(), 0);
    const std::string log = ReadFile(dir_ / "stderr.log");
    const auto count = [&](const std::string& part) {
        std::size_t n = 0;
        // Each search resumes one character after the last match, and npos ends the loop, so text
        // that never occurs counts 0.
        for (std::size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("settings file /etc/zelservice/zelservice.reg cannot be read (No such file or directory): "
                    "every setting takes its default"),
              1u)
        << log;
    EXPECT_EQ(count("devices folder /run/zelservice/devices: No such file or directory"), 1u) << log;
}

TEST_F(DaemonRefusals, AMissingDevicesFolderIsSaidOnceAndWaitedFor) {
    // A folder that is not there yet may come (a driver's package makes it):
    // the daemon says so and runs on.
    Process daemon;
    // Nothing creates "later" in the test's folder, so it stays missing for the whole run.
    ASSERT_TRUE(daemon.Start({.args = CommandLine({{"--devices", "@/later"}}),
                              .error = Stream::File(dir_.File("stderr.log")),
                              .unset = kServiceManagerVariables}));
    ASSERT_TRUE(Eventually([&] { return fs::exists(dir_ / "control"); })) << ReadFile(dir_ / "stderr.log");
    EXPECT_EQ(daemon.Stop(), 0);
    const std::string log = ReadFile(dir_ / "stderr.log");
    // dir_.File must yield the same path that CommandLine made from "@/later", since the message
    // repeats the option as given.
    const std::string line = "zelservice: --devices " + dir_.File("later") + ": No such file or directory; no pendant";
    const std::size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    // If the line was not found at all, at + 1 wraps to 0 and this search finds nothing either, so
    // only the check above fails.
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "said once:\n" << log;
}

}  // namespace
}  // namespace zel::test
