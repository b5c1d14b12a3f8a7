// zelctl status, reload, stop and check-settings against the real daemon, as
// a person reads them: the parts of the service with their state, what a
// reload changed, the exit codes of a stopped service, and every program's
// --version.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/LogWatcher.h"
#include "tests/support/Loopback.h"
#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/Settings.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace zel::test {
namespace {

namespace fs = std::filesystem;

Finished RunPiped(const std::vector<std::string>& argv) {
    return RunToEnd({.args = argv, .output = Stream::Pipe(), .error = Stream::Pipe()});
}

class StatusDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::string& binary : {ZelservicePath(), ZelctlPath(), PendantSimPath(), ZelPeerPath()}) {
            if (!fs::exists(binary)) GTEST_SKIP() << binary << " not built";
        }
        ASSERT_TRUE(dir_.Made());
        fs::create_directory(dir_ / "devices");
        port_ = FreeLoopbackPort();
        WriteSettings(12);
        ASSERT_TRUE(
            sim_.Start({.args = {PendantSimPath(), "--devices", dir_.File("devices"), "--no-nuv", "--no-filter"},
                        .input = Stream::Pipe(),
                        .output = Stream::File(dir_.File("sim.out")),
                        .error = Stream::File(dir_.File("sim.err"))}));
        ASSERT_TRUE(simOut_.WaitFor("ready"));
        ASSERT_TRUE(daemon_.Start({.args = DaemonCommandLine(dir_.File("zelservice.reg"), dir_.File("devices"),
                                                             "record:" + dir_.File("input.txt"), dir_.File("control")),
                                   .output = Stream::File(dir_.File("daemon.out")),
                                   .error = Stream::File(dir_.File("daemon.err"))}));
        ASSERT_TRUE(daemonErr_.WaitFor("listening to port")) << daemonErr_.Text();
        ASSERT_TRUE(simOut_.WaitFor("open LumCanPnP"));
    }
    void TearDown() override {
        peer_.Stop();
        daemon_.Stop();
        sim_.Stop();
    }
    void WriteSettings(std::uint32_t mouseStep) {
        dir_.Write("zelservice.reg", ParameterSettings({{"Port", port_}, {"MouseStep2", mouseStep}}, "\n"));
    }
    Finished Zelctl(std::vector<std::string> args) {
        args.insert(args.begin(), {ZelctlPath(), "--control", dir_.File("control")});
        return RunPiped(args);
    }
    int Peer(const std::vector<std::string>& words) {
        std::vector<std::string> argv = {ZelPeerPath(), "127.0.0.1:" + std::to_string(port_)};
        argv.insert(argv.end(), words.begin(), words.end());
        return RunPiped(argv).status;
    }
    bool StatusHas(const std::string& text) { return Zelctl({"status"}).out.find(text) != std::string::npos; }

    TempDir dir_{"zel-status"};
    LogWatcher simOut_{dir_ / "sim.out"};
    LogWatcher daemonErr_{dir_ / "daemon.err"};
    std::uint32_t port_ = 0;
    Process sim_;
    Process daemon_;
    Process peer_;
};

TEST_F(StatusDaemon, StatusNamesEachPartWithItsStateAndTheRawLineStaysForScripts) {
    const Finished status = Zelctl({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    const std::string& out = status.out;
    const std::string port = std::to_string(port_);
    for (const std::string& line :
         {std::string("state: running\n"), "pid: " + std::to_string(daemon_.Pid()) + "\n", std::string("up: "),
          "settings file: " + dir_.File("zelservice.reg") + "\n", "input: record to " + dir_.File("input.txt"),
          std::string("driver \\\\.\\LumCanPnP: open since "), std::string("driver \\\\.\\NuvRax: not open since "),
          std::string("driver \\\\.\\KbFiltrDev: not open since "), "peer: listening on 0.0.0.0:" + port + " since ",
          std::string("key events since start: 0\n"), std::string("session agents: none connected\n")}) {
        EXPECT_NE(out.find(line), std::string::npos) << "no \"" << line << "\" in:\n" << out;
    }
    EXPECT_EQ(out.find("type=0x"), std::string::npos) << "the raw line is for --raw:\n" << out;

    const Finished raw = Zelctl({"status", "--raw"});
    EXPECT_EQ(raw.status, 0);
    EXPECT_EQ(raw.out, "RUNNING type=0x00000110 accepted=0x00000041 exit=0 specific=0 checkpoint=0 waithint=3000\n");

    // Keys from the peer, a peer that stays, and a pendant driver that goes.
    // The press, and its release, which the service makes itself when the
    // peer leaves with the key held.
    ASSERT_EQ(Peer({"key", "5"}), 0);
    EXPECT_TRUE(Eventually([&] { return StatusHas("key events since start: 2\n"); })) << Zelctl({"status"}).out;
    ASSERT_TRUE(peer_.Start({.args = {ZelPeerPath(), "127.0.0.1:" + port, "listen"},
                             .output = Stream::File(dir_.File("peer.out")),
                             .error = Stream::File(dir_.File("peer.err"))}));
    EXPECT_TRUE(Eventually([&] { return StatusHas("peer: connected from 127.0.0.1:"); })) << Zelctl({"status"}).out;
    EXPECT_FALSE(StatusHas("peer: listening")) << "one peer at a time: nobody else is listened for";
    peer_.Stop();
    EXPECT_TRUE(Eventually([&] { return StatusHas("peer: listening on 0.0.0.0:" + port); })) << Zelctl({"status"}).out;
    sim_.Stop();
    EXPECT_TRUE(Eventually([&] { return StatusHas("driver \\\\.\\LumCanPnP: not open since "); }))
        << Zelctl({"status"}).out;
}

TEST_F(StatusDaemon, AReloadSaysWhatChangedAndTheDaemonLogsIt) {
    WriteSettings(14);
    const Finished changed = Zelctl({"reload"});
    EXPECT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(changed.out, "reloaded; changed:\nMouseStep2: 12 (0x0000000c) -> 14 (0x0000000e)\n");
    EXPECT_TRUE(daemonErr_.WaitFor("settings reloaded from " + dir_.File("zelservice.reg"))) << daemonErr_.Text();
    const Finished same = Zelctl({"reload"});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "reloaded: no setting changed\n");
}

TEST_F(StatusDaemon, AStoppedServiceIsStatusThreeAndStoppingItAgainSucceeds) {
    const Finished stop = Zelctl({"stop"});
    ASSERT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "STOPPED\n");
    ASSERT_EQ(daemon_.Wait(), 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;
    };
    const Case cases[] = {{{"status"}, 3, "state: not running (no service answers on "},
                          {{"status", "--raw"}, 3, "STOPPED\n"},
                          {{"stop"}, 0, "not running: nothing to stop"}};
    for (const Case& c : cases) {
        const Finished run = Zelctl(c.args);
        EXPECT_EQ(run.status, c.status) << c.args.back() << ": " << run.err;
        EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << c.args.back() << ": " << run.out;
    }
}

TEST(StatusPrograms, EveryProgramSaysItsVersion) {
    for (const std::string& program : {ZelservicePath(), ZelctlPath(), PendantSimPath(), ZelPeerPath()}) {
        if (!fs::exists(program)) GTEST_SKIP() << program << " not built";
        const Finished run = RunPiped({program, "--version"});
        EXPECT_EQ(run.status, 0) << program << ": " << run.err;
        const std::string name = fs::path(program).filename().string();
        EXPECT_TRUE(std::regex_match(run.out, std::regex(name + " [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << run.out;
    }
}

// zelctl check-settings FILE answers as zelservice --check-settings FILE does.
TEST(StatusPrograms, BothProgramsCheckASettingsFileAlike) {
    if (!fs::exists(ZelservicePath()) || !fs::exists(ZelctlPath())) GTEST_SKIP() << "not built";
    TempDir dir{"zel-check"};
    ASSERT_TRUE(dir.Made());
    struct Case {
        const char* name;
        std::string text;
        int status;
        const char* mentions;
    };
    const Case cases[] = {{"clean.reg", ParameterSettings({{"Port", 5100}}, "\n"), 0, "no problems found"},
                          {"misspelt.reg", ParameterSettings({{"PeerAdress", 1}}, "\n"), 1, "PeerAddress"},
                          {"missing.reg", "", 1, "missing.reg"}};
    for (const Case& c : cases) {
        if (!c.text.empty()) dir.Write(c.name, c.text);
        const Finished daemon = RunPiped({ZelservicePath(), "--check-settings", dir.File(c.name)});
        const Finished tool = RunPiped({ZelctlPath(), "check-settings", dir.File(c.name)});
        EXPECT_EQ(daemon.status, c.status) << c.name << ": " << daemon.out << daemon.err;
        EXPECT_EQ(tool.status, c.status) << c.name << ": " << tool.out << tool.err;
        EXPECT_EQ(tool.out, daemon.out) << c.name;
        EXPECT_NE(tool.out.find(c.mentions), std::string::npos) << c.name << ": " << tool.out;
    }
}

}  // namespace
}  // namespace zel::test
