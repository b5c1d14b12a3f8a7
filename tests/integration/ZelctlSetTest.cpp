// zelctl set NAME VALUE on the settings file: a table of command lines with
// the file each leaves (the shipped file, comments and all) or the line and
// exit status each refusal gives; the file's mode, owner and link kept; a
// missing file made; and a running daemon that takes the value at once.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace zel::test {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Shipped() { return Read(std::string(ZEL_SOURCE_DIR) + "/packaging/zelservice.reg"); }

// The text with `from` (which must be there once) replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) return "(\"" + from + "\" not once)";
    return text.replace(at, from.size(), to);
}

Finished Zelctl(const std::vector<std::string>& words) {
    Launch launch;
    launch.args = {ZelctlPath()};
    launch.args.insert(launch.args.end(), words.begin(), words.end());
    launch.output = Stream::Pipe();
    launch.error = Stream::Pipe();
    launch.unset = kServiceManagerVariables;
    return RunToEnd(launch);
}

class ZelctlSet : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(ZelctlPath())) GTEST_SKIP() << "zelctl not built";
        ASSERT_TRUE(dir.Made());
        file = dir.Write("zelservice.reg", Shipped());
        control = dir.File("control");  // no daemon answers there
    }
    Finished Set(std::vector<std::string> words) {
        words.insert(words.begin(), {"--control", control, "--settings", file});
        return Zelctl(words);
    }
    // Nothing but the file itself in the folder: no temporary file left.
    void ExpectNoLeftovers() {
        for (const auto& entry : fs::directory_iterator(dir.Path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "zelservice.reg" || name == "link.reg" || name == "daemon.err") << name;
        }
    }

    TempDir dir{"zel-set"};
    std::string file;
    std::string control;
};

struct SetCase {
    const char* label;
    std::vector<std::string> words;
    int status;
    std::string said;   // a line of the output (status 0) or the error (else); FILE stands for the file
    std::string after;  // the file's text after, from the shipped one
};

std::vector<SetCase> Cases() {
    const std::string shipped = Shipped();
    return {
        {"a_decimal_port_in_place",
         {"set", "Port", "6000"},
         0,
         "Port: 5100 (0x000013ec) -> 6000 (0x00001770) in FILE",
         Replaced(shipped, "\"Port\"=dword:000013ec\n", "\"Port\"=dword:00001770\n")},
        {"a_dotted_address_after_its_example_line",
         {"set", "peeraddress", "192.168.0.7"},
         0,
         "PeerAddress: not set (absent) -> 192.168.0.7 (0xc0a80007) in FILE",
         Replaced(shipped, ";\"PeerAddress\"=dword:c0a80007\n",
                  ";\"PeerAddress\"=dword:c0a80007\n\"PeerAddress\"=dword:c0a80007\n")},
        {"a_mask_as_a_prefix",
         {"set", "PeerMask", "/16"},
         0,
         "PeerMask: not set (default 255.255.255.255 (0xffffffff)) -> 255.255.0.0 (0xffff0000) in FILE",
         Replaced(shipped, ";\"PeerMask\"=dword:ffffff00\n",
                  ";\"PeerMask\"=dword:ffffff00\n\"PeerMask\"=dword:ffff0000\n")},
        {"hexadecimal",
         {"set", "ListenAddress", "0x7f000001"},
         0,
         "ListenAddress: not set (absent) -> 127.0.0.1 (0x7f000001) in FILE",
         Replaced(shipped, ";\"ListenAddress\"=dword:7f000001\n",
                  ";\"ListenAddress\"=dword:7f000001\n\"ListenAddress\"=dword:7f000001\n")},
        {"the_same_value_changes_nothing",
         {"set", "Port", "5100"},
         0,
         "Port is 5100 (0x000013ec) already in FILE: nothing changed",
         shipped},
        {"out_of_range",
         {"set", "Port", "70000"},
         2,
         "zelctl: set: \"Port\": 70000 (0x00011170) is out of range 1..65535; nothing was changed",
         shipped},
        {"an_unknown_name",
         {"set", "PeerAdress", "10.0.0.1"},
         2,
         "zelctl: set: \"PeerAdress\": unknown value, the service does not read it (did you mean \"PeerAddress\"?); "
         "zelctl settings lists the values",
         shipped},
        {"not_an_address",
         {"set", "PeerAddress", "10.0.0"},
         2,
         "zelctl: set: PeerAddress \"10.0.0\": not an IPv4 address (such as 192.168.0.7) or a number (decimal or 0x "
         "hexadecimal)",
         shipped},
        {"an_address_for_a_number",
         {"set", "MouseSpeed1", "1.2.3.4"},
         2,
         "zelctl: set: MouseSpeed1 \"1.2.3.4\": not a number from 0 to 1000 (decimal or 0x hexadecimal)",
         shipped},
        {"no_value", {"set", "Port"}, 2, "zelctl: usage: set NAME VALUE (zelctl settings lists the names)", shipped},
        {"a_value_too_many",
         {"set", "Port", "1", "2"},
         2,
         "zelctl: usage: set NAME VALUE (zelctl settings lists the names)",
         shipped},
    };
}

TEST_F(ZelctlSet, ATableOfCommandLines) {
    for (const SetCase& c : Cases()) {
        SCOPED_TRACE(c.label);
        dir.Write("zelservice.reg", Shipped());
        const Finished run = Set(c.words);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        std::string said = c.said;
        if (said.find("FILE") != std::string::npos) said.replace(said.find("FILE"), 4, file);
        const std::string& where = c.status == 0 ? run.out : run.err;
        EXPECT_NE(("\n" + where).find("\n" + said + "\n"), std::string::npos) << where;
        EXPECT_EQ(Read(file), c.after);
        if (c.status == 0 && c.after != Shipped()) {
            EXPECT_NE(
                run.out.find("no zelservice answers on " + control + ": the new value counts from its next start"),
                std::string::npos)
                << run.out;
        }
    }
    ExpectNoLeftovers();
}

// The result reads back as the settings check reads it: clean, with the value.
TEST_F(ZelctlSet, TheFileStaysCleanForTheSettingsCheck) {
    if (!fs::exists(ZelservicePath())) GTEST_SKIP() << "zelservice not built";
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"set", "PeerAddress", "10.1.2.3"}, {"set", "PeerMask", "255.255.255.0"}, {"set", "Port", "6001"}}) {
        ASSERT_EQ(Set(words).status, 0);
    }
    Launch check;
    check.args = {ZelservicePath(), "--check-settings", file};
    check.output = Stream::Pipe();
    const Finished run = RunToEnd(check);
    EXPECT_EQ(run.status, 0) << run.out;
    const std::string text = Read(file);
    for (const char* line : {"\n\"PeerAddress\"=dword:0a010203\n", "\n\"PeerMask\"=dword:ffffff00\n",
                             "\n\"Port\"=dword:00001771\n", "\n; Security first:"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

TEST_F(ZelctlSet, KeepsModeOwnerAndLinkAndReplacesTheFileWhole) {
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
    const std::string link = dir.File("link.reg");
    fs::create_symlink(file, link);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    const Finished run = Zelctl({"--control", control, "--settings", link, "set", "ZELMouse", "1"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(link));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not renamed over";
    EXPECT_EQ(Read(file), Replaced(Shipped(), "\"ZELMouse\"=dword:00000000\n", "\"ZELMouse\"=dword:00000001\n"));
    ExpectNoLeftovers();
}

TEST_F(ZelctlSet, AMissingFileIsMadeWithTheHeaderAndTheKey) {
    fs::remove(file);
    const Finished run = Set({"set", "Port", "6000"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(
        run.out.find("Port: not set (default 5100 (0x000013ec)) -> 6000 (0x00001770) in " + file + " (a new file)"),
        std::string::npos)
        << run.out;
    EXPECT_EQ(Read(file),
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameter]\n"
              "\"Port\"=dword:00001770\n");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(ZelctlSet, AFileWithALineThatDoesNotReadIsLeftAlone) {
    const std::string broken = Shipped() + "Port is 5100\n";
    dir.Write("zelservice.reg", broken);
    const Finished run = Set({"set", "Port", "6000"});
    EXPECT_EQ(run.status, 1);
    const std::size_t line = static_cast<std::size_t>(std::count(broken.begin(), broken.end(), '\n'));
    EXPECT_NE(run.err.find("zelctl: " + file + ": line " + std::to_string(line) +
                           ": neither a [key] line, a value line nor a comment; nothing was changed (zelctl "
                           "check-settings " +
                           file + " lists every problem)"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(Read(file), broken);
}

// --settings names the file for check-settings too, so one option serves both.
TEST_F(ZelctlSet, CheckSettingsTakesTheSameOption) {
    dir.Write("zelservice.reg", Shipped() + "\"Prot\"=dword:1\n");
    const Finished run = Zelctl({"--settings", file, "check-settings"});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find(file + ": \"Prot\": unknown value"), std::string::npos) << run.out;
}

// Sets of different values at once all count: none is lost to another's rename.
TEST_F(ZelctlSet, SetsAtOnceAllCount) {
    const char* names[] = {"MouseStep0",  "MouseStep1",  "MouseStep2",  "MouseStep3",  "MouseStep4",
                           "MouseSpeed0", "MouseSpeed1", "MouseSpeed2", "MouseSpeed3", "MouseSpeed4"};
    std::vector<std::unique_ptr<Process>> sets;
    for (const char* name : names) {
        Launch launch;
        launch.args = {ZelctlPath(), "--control", control, "--settings", file, "set", name, "999"};
        launch.output = Stream::Pipe();
        launch.error = Stream::Pipe();
        sets.push_back(std::make_unique<Process>(launch));
    }
    for (auto& set : sets) EXPECT_EQ(set->Wait(), 0) << set->Err();
    const std::string text = Read(file);
    for (const char* name : names) {
        EXPECT_NE(text.find("\n\"" + std::string(name) + "\"=dword:000003e7\n"), std::string::npos) << name;
    }
    ExpectNoLeftovers();
}

// A running daemon: the reload is asked for, and the daemon's own list shows
// the value from the file at once.
TEST_F(ZelctlSet, ARunningDaemonTakesTheValue) {
    if (!fs::exists(ZelservicePath())) GTEST_SKIP() << "zelservice not built";
    // A port of its own keeps the case apart from others that run meanwhile.
    dir.Write("zelservice.reg", Replaced(Shipped(), "\"Port\"=dword:000013ec\n", "\"Port\"=dword:00000000\n"));
    Launch launch;
    launch.args = DaemonCommandLine(file, dir.File("devices"), "record:" + dir.File("input.txt"), control);
    launch.error = Stream::File(dir.File("daemon.err"));
    launch.unset = kServiceManagerVariables;
    Process daemon(launch);
    ASSERT_TRUE(Eventually([&] {
        return Zelctl({"--control", control, "settings"}).status == 0 || !daemon.Running();
    }));
    ASSERT_TRUE(daemon.Running()) << Read(dir.File("daemon.err"));

    Finished run = Set({"set", "MouseSpeed4", "12"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("MouseSpeed4: 10 (0x0000000a) -> 12 (0x0000000c) in " + file + "\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("the service re-read its settings: MouseSpeed4 = 12 (0x0000000c)  from"), std::string::npos)
        << run.out;

    // A file the daemon does not read: changed, and said so with status 1.
    const std::string other = dir.Write("other.reg", Shipped());
    run = Zelctl({"--control", control, "--settings", other, "set", "MouseSpeed4", "13"});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.err.find("the file is changed, but the service still has MouseSpeed4 = 12 (0x0000000c)"),
              std::string::npos)
        << run.err;
    fs::remove(other);
    EXPECT_EQ(daemon.Stop(), 0) << Read(dir.File("daemon.err"));
}

}  // namespace
}  // namespace zel::test
