// The real daemon driven by zelctl: start, status, controls and their
// answers, the three ways to stop, systemd notification, bad command lines
// and settings. Each case has a directory of its own, bounds every wait, and
// checks that the daemon leaves no socket, descriptor or process behind.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ControlClient.h"
#include "tests/support/Descriptors.h"
#include "tests/support/Files.h"
#include "tests/support/NotifySink.h"
#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/Settings.h"
#include "tests/support/TempDir.h"

namespace zel::test {
namespace {

namespace fs = std::filesystem;

// Runs the built daemon as a child process, talks to it through zelctl runs or raw socket clients,
// and compares exit statuses, printed text and the daemon's log with what is expected. The fixture
// prepares a folder with settings and counts the open descriptors; a case then calls StartDaemon,
// which waits for status to say RUNNING, sends its requests, asks for the stop and calls
// ExpectCleanEnd. That order matters, since ExpectCleanEnd waits for an exit that something must
// have requested. Teardown counts the descriptors again, so what a case opens has to be closed by
// then.
const std::string kTerminated = "event 0x00000002 success ZelService: terminated";

// A child with its standard output and error in BASE.out and BASE.err, and
// none of systemd's variables, so that no child talks to a real service
// manager.
Launch WithOutputIn(std::vector<std::string> args, const std::string& outputBase,
                    std::vector<std::string> extraEnv = {}) {
    // These values fill Launch by position, so their order must follow its members: command line,
    // input, output, error, added variables, removed variables. Output goes to files and not to
    // pipes, so a child cannot block on a full pipe while the test is busy elsewhere.
    return {std::move(args),
            Stream::Null(),
            Stream::File(outputBase + ".out"),
            Stream::File(outputBase + ".err"),
            std::move(extraEnv),
            kServiceManagerVariables};
}

// dir is declared first and so destroyed last: the folder outlives the daemon object whose socket
// and logs are in it.
class DaemonControl : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(ZelservicePath()) || !fs::exists(ZelctlPath())) {
            GTEST_SKIP() << "zelservice or zelctl not built";
        }
        ASSERT_TRUE(dir.Made());
        control = dir.File("control");
        // Counted before the first child is launched; TearDown expects the same number once the
        // daemon object is gone.
        descriptors = OpenDescriptors();
        // A port of its own keeps the case apart from others that run meanwhile.
        WriteSettings(Utf16LeWithBom(ParameterSettings({{"Port", 0}})));
    }
    void TearDown() override {
        // daemon is null in a case that never calls StartDaemon. Waiting after the kill makes sure
        // that the process has ended before the next case begins.
        if (daemon && daemon->Running()) {
            daemon->Signal(SIGKILL);
            daemon->Wait();
            ADD_FAILURE() << "the daemon was still running";
        }
        // The reset comes before the count, so that nothing the Process object holds is taken for
        // a leak.
        daemon.reset();
        EXPECT_EQ(OpenDescriptors(), descriptors) << "descriptors left open";
    }

    // A case that wants other settings calls this again before StartDaemon, because DaemonArgs
    // points the daemon at this one file.
    void WriteSettings(const std::string& bytes) { dir.Write("zelservice.reg", bytes); }

    // Every call names the same control socket, which is what makes a second daemon collide with
    // the first.
    std::vector<std::string> DaemonArgs() const {
        return DaemonCommandLine(dir.File("zelservice.reg"), dir.File("devices"), "record:" + dir.File("input.txt"),
                                 control);
    }
    void StartDaemon(const std::vector<std::string>& env = {}) {
        daemon = std::make_unique<Process>(WithOutputIn(DaemonArgs(), dir.File("daemon"), env));
        ASSERT_GT(daemon->Pid(), 0);
        // The wait also ends when the daemon has exited, so a failed start is noticed at once and
        // not after the full patience; the assertion after it tells the two outcomes apart.
        ASSERT_TRUE(Eventually([&] {
            // rfind with position 0 looks only at the start of the text: "RUNNING type=..." gives
            // 0, an empty or different answer gives npos.
            return Zelctl({"status", "--raw"}).out.rfind("RUNNING", 0) == 0 || !daemon->Running();
        })) << daemon->Err();
        ASSERT_TRUE(daemon->Running()) << daemon->Err();
    }
    Finished Zelctl(std::vector<std::string> args) {
        // The socket option goes before the command: {"status", "--raw"} becomes zelctl --control
        // PATH status --raw.
        args.insert(args.begin(), {ZelctlPath(), "--control", control});
        // The counter gives each run its own files, zelctl1.out, zelctl2.out and so on, so the
        // many runs of a polling loop do not share one.
        return RunToEnd(WithOutputIn(args, dir.File("zelctl" + std::to_string(++runs))));
    }
    // The daemon ended with exit code 0, its last event being "terminated",
    // and took its control socket with it.
    void ExpectCleanEnd() {
        ASSERT_EQ(daemon->Wait(), 0) << daemon->Err();
        // Read only after the exit, when the file holds all that the daemon wrote.
        const std::string err = daemon->Err();
        // The added newline demands that the text ends its line; the line may stand anywhere in
        // the log.
        EXPECT_NE(err.find(kTerminated + "\n"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(control)) << "control socket left behind";
    }

    TempDir dir{"zel-control"};
    std::string control;
    std::size_t descriptors = 0;
    int runs = 0;
    std::unique_ptr<Process> daemon;
};

// The lock-out attack: clients that each send one byte every 2 s, never a
// whole request, while zelctl status is tried every 250 ms for 15 s. With
// 16 of them (every place anyone may take) the place kept for root and the
// service's user answers zelctl at once; with 17 (the kept place taken too,
// as the tests run as that user) zelctl takes the place of the slowest once
// they have had 1 s, and until then says what happened. Before, status was
// answered 0 times in 58 and zelctl said "unexpected reply to status".
struct Trickle {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits or
    // underscores, as gtest demands.
    const char* name;
    int clients;
    int minimumAnsweredPercent;  // of the tries (a sanitizer build makes fewer of them)
};

class DaemonControlTrickle : public DaemonControl, public ::testing::WithParamInterface<Trickle> {};

TEST_P(DaemonControlTrickle, ZelctlStaysReachableUnderTheTrickle) {
    StartDaemon();
    std::vector<std::unique_ptr<ControlClient>> tricklers;
    for (int i = 0; i < GetParam().clients; ++i) {
        tricklers.push_back(std::make_unique<ControlClient>());
        ASSERT_TRUE(tricklers.back()->Connect(control));
    }
    const auto begin = std::chrono::steady_clock::now();
    int tries = 0, answered = 0;
    // -1 means no answer yet. If it stays so, the check for at least 0 fails, where the upper
    // limit alone would pass.
    std::int64_t firstAnswerMs = -1;
    std::string refusal;
    // Two seconds are added to the planned time and not to the current one, so the schedule does
    // not drift: bytes are due at 0, 2, 4 s and so on up to 14 s, however long a zelctl run takes.
    auto nextByte = begin;
    while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(15)) {
        if (std::chrono::steady_clock::now() >= nextByte) {
            for (auto& t : tricklers) t->Send("s");
            nextByte += std::chrono::seconds(2);
        }
        // The same thread feeds the slow clients, so the timeout of 1 also keeps an unanswered try
        // from holding up their next byte for long.
        const Finished status = Zelctl({"--timeout", "1", "status", "--raw"});
        ++tries;
        if (status.out.rfind("RUNNING", 0) == 0) {
            ++answered;
            if (firstAnswerMs < 0) {
                firstAnswerMs =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)
                        .count();
            }
        } else if (refusal.empty()) {
            refusal = status.err;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    std::printf("%d trickling clients: status answered %d of %d tries, the first after %lld ms\n", GetParam().clients,
                answered, tries, static_cast<long long>(firstAnswerMs));
    // Both sides are scaled by 100 to stay in whole numbers. With 50 tries and a minimum of 80, 40
    // answers pass (4000 against 4000) and 39 do not.
    EXPECT_GE(answered * 100, tries * GetParam().minimumAnsweredPercent) << refusal;
    EXPECT_GE(firstAnswerMs, 0);
    EXPECT_LE(firstAnswerMs, 2000);
    if (!refusal.empty()) {
        EXPECT_NE(refusal.find("too many clients"), std::string::npos) << refusal;
        EXPECT_EQ(refusal.find("unexpected reply"), std::string::npos) << refusal;
    }
    // The slow clients leave first, so that stop need not compete with them for a place.
    tricklers.clear();
    ASSERT_EQ(Zelctl({"stop"}).status, 0);
    ExpectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(Clients, DaemonControlTrickle,
                         ::testing::Values(Trickle{"Sixteen", 16, 90}, Trickle{"Seventeen", 17, 80}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DaemonControl, RunsAnswersEveryControlAndKeepsNothingOpenPerRequest) {
    StartDaemon();
    struct stat info {};
    ASSERT_EQ(stat(control.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const Finished status = Zelctl({"status", "--raw"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, "RUNNING type=0x00000110 accepted=0x00000041 exit=0 specific=0 checkpoint=0 waithint=3000\n");

    // The connection of the status request above may still be open in this count, so the later
    // count may be lower but not higher.
    const std::size_t before = OpenDescriptors(daemon->Pid());
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // A printed 120 goes with exit status 0 all the same: the number is the answer to the control,
    // not a failure of zelctl.
    const Case cases[] = {{{"control", "0x80"}, "120\n"}, {{"control", "0xA7"}, "0\n"},  {{"control", "0x9F"}, "120\n"},
                          {{"contrast", "15"}, "0\n"},    {{"brightness", "0"}, "0\n"},  {{"keyswitch"}, "0\n"},
                          {{"power", "resume"}, "0\n"},   {{"power", "suspend"}, "0\n"}, {{"control", "4"}, "0\n"}};
    // Nine requests in three rounds make 27, so even one descriptor kept per request would stand
    // out clearly.
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            const Finished run = Zelctl(c.args);
            EXPECT_EQ(run.status, 0) << c.args[0] << " " << run.err;
            EXPECT_EQ(run.out, c.out) << c.args[0] << (c.args.size() > 1 ? " " + c.args[1] : "");
        }
    }
    // A connection is closed by the daemon as soon as it notices the client left.
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors(daemon->Pid()) <= before; }))
        << "the daemon keeps descriptors per request: " << OpenDescriptors(daemon->Pid()) << " after, " << before
        << " before";

    const Finished stop = Zelctl({"stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "STOPPED\n");
    ExpectCleanEnd();
}

class DaemonStopTest : public DaemonControl, public ::testing::WithParamInterface<int> {};

TEST_P(DaemonStopTest, AStopSignalEndsItCleanly) {
    StartDaemon();
    daemon->Signal(GetParam());
    ExpectCleanEnd();
    // Status 3 belongs to the status command; keyswitch with no daemon to answer exits with 1, as
    // the bad command line test shows.
    EXPECT_EQ(Zelctl({"status"}).status, 3) << "nobody answers any more: not running, as systemctl says it";
}

// A third signal needs a name of its own here: it would come out as Sigint too, and gtest wants
// unique names.
INSTANTIATE_TEST_SUITE_P(Signals, DaemonStopTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Sigterm" : "Sigint"; });

TEST_F(DaemonControl, ControlsTheServiceManagerRefusesFailWithTheReason) {
    StartDaemon();
    for (const char* code : {"2", "3", "5", "0", "0x100"}) {
        const Finished run = Zelctl({"control", code});
        // The command line is well formed, so the refusal gives 1 and not the 2 of a usage error.
        EXPECT_EQ(run.status, 1) << code;
        EXPECT_EQ(run.out, "") << code;
        EXPECT_NE(run.err.find("refused"), std::string::npos) << code << ": " << run.err;
    }
    EXPECT_NE(Zelctl({"control", "2"}).err.find("error 1052"), std::string::npos);
    EXPECT_EQ(Zelctl({"status"}).status, 0) << "the daemon runs on";
    daemon->Signal(SIGTERM);
    ExpectCleanEnd();
}

TEST_F(DaemonControl, BadCommandLinesGetAMessageAndANonZeroExit) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string mentions;
    };
    // Status 2 marks a command line that zelctl rejects by itself. The last case is a correct one
    // that fails with 1, because this test starts no daemon.
    const Case zelctlCases[] = {{{"contrast", "16"}, 2, "0 to 15"},
                                {{"control"}, 2, "control CODE"},
                                {{"power", "hibernate"}, 2, "hibernate"},
                                {{"frobnicate"}, 2, "frobnicate"},
                                {{"stop", "--raw"}, 2, "--raw is an option of status"},
                                {{"keyswitch"}, 1, "no service answers"}};
    for (const Case& c : zelctlCases) {
        const Finished run = Zelctl(c.args);
        EXPECT_EQ(run.status, c.status) << c.args[0];
        EXPECT_NE(run.err.find(c.mentions), std::string::npos) << run.err;
    }
    const Finished help = Zelctl({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("power resume|suspend"), std::string::npos);

    const std::vector<std::pair<std::vector<std::string>, std::string>> daemonCases = {
        {{ZelservicePath(), "--log", "syslog"}, "syslog"},
        {{ZelservicePath(), "--input", "x11"}, "x11"},
        {{ZelservicePath(), "--settings"}, "--settings needs a value"},
        {{ZelservicePath(), "extra"}, "extra"}};
    // args[1] labels a failure, so each case needs at least one argument after the program.
    for (const auto& [args, mentions] : daemonCases) {
        Process bad(WithOutputIn(args, dir.File("bad")));
        EXPECT_EQ(bad.Wait(), 2) << args[1];
        EXPECT_NE(bad.Err().find(mentions), std::string::npos) << bad.Err();
    }
    Process help2(WithOutputIn({ZelservicePath(), "--help"}, dir.File("help")));
    EXPECT_EQ(help2.Wait(), 0);
    EXPECT_NE(help2.Out().find("--control PATH"), std::string::npos);
}

TEST_F(DaemonControl, ASecondDaemonOnTheSameSocketGivesUpAndTheFirstRunsOn) {
    StartDaemon();
    Process second(WithOutputIn(DaemonArgs(), dir.File("second")));
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.Err().find("another service answers"), std::string::npos) << second.Err();
    EXPECT_EQ(second.Err().find("event 0x"), std::string::npos) << "the second never started the service";
    EXPECT_EQ(Zelctl({"status", "--raw"}).out.rfind("RUNNING", 0), 0u);
    EXPECT_EQ(Zelctl({"stop"}).status, 0);
    ExpectCleanEnd();
}

TEST_F(DaemonControl, AMalformedSettingsLineIsReportedOnceAndTheServiceRuns) {
    // "zz" is not a hexadecimal number. The settings in front of it take four lines, which makes
    // this the fifth, as the expected report says; another parameter before it would shift that
    // number.
    WriteSettings(Utf16LeWithBom(ParameterSettings({{"Port", 0}}) + "\"ZELMouse\"=dword:zz\r\n"));
    StartDaemon();
    daemon->Signal(SIGTERM);
    ExpectCleanEnd();
    const std::string err = daemon->Err();
    const std::string report = "zelservice.reg:5:";
    ASSERT_NE(err.find(report), std::string::npos) << err;
    // The first and the last occurrence are the same place only when there is exactly one.
    EXPECT_EQ(err.find(report), err.rfind(report)) << "reported once";
}

TEST_F(DaemonControl, TheStatesAreReportedToSystemd) {
    const std::string notify = dir.File("notify");
    // Bound before the daemon starts, so that its first message already finds a receiver.
    NotifySink sink(notify);
    ASSERT_TRUE(sink.Bound());
    StartDaemon({"NOTIFY_SOCKET=" + notify});
    EXPECT_EQ(Zelctl({"stop"}).status, 0);
    ExpectCleanEnd();
    // Compared as a whole after the daemon has ended: these four messages, in this order, and no
    // others. READY and STOPPING each share a message with their STATUS line.
    EXPECT_EQ(sink.Messages(), (std::vector<std::string>{"STATUS=Starting", "READY=1\nSTATUS=Running",
                                                         "STOPPING=1\nSTATUS=Stopping", "STATUS=Stopped"}));
}

// The systemd-sleep hook, with a zelctl that records how it is called, and
// with the real one against the daemon.
TEST_F(DaemonControl, TheSleepHookSendsThePowerEvents) {
    const std::string hook = BuiltFile("packaging/zelservice-sleep");
    if (!fs::exists(hook)) GTEST_SKIP() << "sleep hook not configured";
    const fs::path fake = dir / "fake-zelctl";
    // The script notes its arguments and then fails on purpose, so the hook has to return 0 even
    // when zelctl does not. The temporary stream closes with this statement, so the script is
    // complete before it runs.
    std::ofstream(fake) << "#!/bin/sh\necho \"$*\" >> '" << (dir / "calls").string() << "'\nexit 1\n";
    fs::permissions(fake, fs::perms::owner_all);
    for (const char* phase : {"pre", "post", "other"}) {
        Process run(WithOutputIn({"/bin/sh", hook, phase, "suspend"}, dir.File("hook"),
                                 {"ZELCTL=" + fake.string(), "ZEL_CONTROL=" + control}));
        EXPECT_EQ(run.Wait(), 0) << phase << ": the hook never holds up sleeping";
    }
    const std::string calls = ReadFile(dir / "calls");
    // Three phases but two calls: "pre" sends suspend, "post" sends resume, and "other" calls
    // nothing.
    EXPECT_EQ(calls, "--control " + control + " --timeout 5 power suspend\n--control " + control +
                         " --timeout 5 power resume\n");

    StartDaemon();
    Process resume(WithOutputIn({"/bin/sh", hook, "post", "suspend"}, dir.File("hook"),
                                {"ZELCTL=" + ZelctlPath(), "ZEL_CONTROL=" + control}));
    EXPECT_EQ(resume.Wait(), 0);
    EXPECT_EQ(Zelctl({"stop"}).status, 0);
    ExpectCleanEnd();
}

}  // namespace
}  // namespace zel::test
