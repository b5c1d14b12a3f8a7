// zelctl's words for a person: the verbs each system offers, the status,
// what a reload changed, --version, /? and --raw.
#include <gtest/gtest.h>

#include "tools/zelctl/ZelctlCommands.h"

namespace zel::zelctl {
namespace {

const Dialect kLinux{true, false, "/run/zelservice/control", "/etc/zelservice/zelservice.reg"};
const Dialect kWindows{false, true, "", ""};

std::optional<Command> Parse(std::vector<const char*> args, const Dialect& dialect, std::string* error) {
    args.insert(args.begin(), "zelctl");
    return ParseCommandLine(static_cast<int>(args.size()), args.data(), dialect, error);
}

// One command line on one system, and what it becomes: the action, or the
// message that refuses it.
struct LineCase {
    const char* name;
    const Dialect* dialect;
    std::vector<const char*> args;
    std::optional<Action> action;  // nullopt: refused
    const char* mentions;          // refused: in the message; else in the command's settings path or ""
    bool raw = false;
};

class ZelctlLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ZelctlLineTest, EachSystemOffersItsOwnVerbsAndSaysWhyNotTheOthers) {
    const LineCase& c = GetParam();
    std::string error;
    const auto command = Parse(c.args, *c.dialect, &error);
    if (!c.action) {
        ASSERT_FALSE(command) << "taken: " << static_cast<int>(command->action);
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
        return;
    }
    ASSERT_TRUE(command) << error;
    EXPECT_EQ(command->action, *c.action);
    EXPECT_EQ(command->raw, c.raw);
    EXPECT_EQ(command->settingsPath, c.mentions);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ZelctlLineTest,
    ::testing::Values(
        LineCase{"VersionLinux", &kLinux, {"--version"}, Action::Version, ""},
        LineCase{"VersionWindows", &kWindows, {"status", "--version"}, Action::Version, ""},
        LineCase{"SlashQuestionIsHelp", &kWindows, {"/?"}, Action::Help, ""},
        LineCase{"SlashQuestionOnLinux", &kLinux, {"stop", "/?"}, Action::Help, ""},
        LineCase{"StatusRaw", &kLinux, {"status", "--raw"}, Action::Status, "", true},
        LineCase{"RawBeforeTheVerb", &kWindows, {"--raw", "status"}, Action::Status, "", true},
        LineCase{"RawIsForStatusOnly", &kLinux, {"stop", "--raw"}, std::nullopt, "--raw is an option of status"},
        LineCase{"ReloadOnLinux", &kLinux, {"reload"}, Action::Control, ""},
        LineCase{"ReloadOnWindowsSaysWhatToDo", &kWindows, {"reload"}, std::nullopt, "net start ZelService"},
        LineCase{"InstallOnLinuxNamesThePackage", &kLinux, {"install"}, std::nullopt, "apt install"},
        LineCase{"UninstallOnLinuxNamesThePackage", &kLinux, {"uninstall"}, std::nullopt, "apt remove"},
        LineCase{"CheckSettingsFile", &kLinux, {"check-settings", "/tmp/x.reg"}, Action::CheckSettings, "/tmp/x.reg"},
        LineCase{"CheckSettingsDefaultFile",
                 &kLinux,
                 {"check-settings"},
                 Action::CheckSettings,
                 "/etc/zelservice/zelservice.reg"},
        LineCase{"CheckSettingsTwoFiles", &kLinux, {"check-settings", "a", "b"}, std::nullopt, "check-settings [FILE]"},
        LineCase{"CheckSettingsRegistry", &kWindows, {"check-settings"}, Action::CheckSettings, ""},
        LineCase{"CheckSettingsNoFileOnWindows", &kWindows, {"check-settings", "x.reg"}, std::nullopt, "registry"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZelctlHelp, OffersOnlyWhatTheSystemDoesAndNamesTheExitCodes) {
    const std::string linux = Usage("zelctl", kLinux);
    const std::string windows = Usage("zelctl", kWindows);
    EXPECT_NE(linux.find("  reload "), std::string::npos);
    EXPECT_EQ(windows.find("  reload "), std::string::npos) << "the service refuses it there with 1052";
    EXPECT_NE(linux.find("check-settings [FILE]"), std::string::npos);
    EXPECT_NE(linux.find("/etc/zelservice/zelservice.reg"), std::string::npos);
    for (const std::string* text : {&linux, &windows}) {
        EXPECT_NE(text->find("status [--raw]"), std::string::npos) << *text;
        EXPECT_NE(text->find("--version"), std::string::npos) << *text;
        EXPECT_NE(text->find("/?"), std::string::npos) << *text;
        EXPECT_NE(text->find("3 status: the service\nis not running"), std::string::npos) << *text;
    }
}

TEST(ZelctlStatusText, TheStateReadsAsWordsAndAFailedExitIsShown) {
    struct Case {
        ServiceStatus status;
        const char* text;
    };
    const Case cases[] = {
        {{0x110, 4, 0x41, 0, 0, 0, 3000}, "state: running\n"},
        {{0x110, 2, 0, 0, 0, 1, 3000}, "state: start pending\n"},
        {{0x110, 1, 0x41, 0, 0, 0, 0}, "state: stopped\n"},
        {{0x110, 1, 0x41, 1066, 7, 0, 0}, "state: stopped\nexit code: 1066, service-specific 7\n"},
        {{0x110, 99, 0, 0, 0, 0, 0}, "state: unknown\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(DescribeStatus(c.status), c.text);
}

TEST(ZelctlReload, WhatChangedIsNamedWithItsOldAndNewValue) {
    struct Case {
        const char* name;
        std::vector<std::string> before;
        std::vector<std::string> after;
        const char* text;
    };
    const Case cases[] = {
        {"Nothing",
         {"Port = 5100 (0x000013ec)  from /etc/z.reg"},
         {"Port = 5100 (0x000013ec)  from /etc/z.reg"},
         "reloaded: no setting changed\n"},
        {"OneValue",
         {"Port = 5100 (0x000013ec)  from /etc/z.reg", "PeerMask = 0.0.0.0 (0x00000000)  default"},
         {"Port = 6000 (0x00001770)  from /etc/z.reg", "PeerMask = 0.0.0.0 (0x00000000)  default"},
         "reloaded; changed:\nPort: 5100 (0x000013ec) -> 6000 (0x00001770)\n"},
        {"FromDefaultToTheFile",
         {"PeerAddress = 0.0.0.0 (0x00000000)  default"},
         {"PeerAddress = 10.0.0.7 (0x0a000007)  from /etc/z.reg"},
         "reloaded; changed:\nPeerAddress: 0.0.0.0 (0x00000000) default -> 10.0.0.7 (0x0a000007)\n"},
        {"NewAndGone",
         {"A = 1 (0x00000001)  from f"},
         {"B = 2 (0x00000002)  from f"},
         "reloaded; changed:\nB: 2 (0x00000002) (new)\nA: 1 (0x00000001) -> gone\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(DescribeSettingsChange(c.before, c.after), c.text) << c.name;
}

}  // namespace
}  // namespace zel::zelctl
