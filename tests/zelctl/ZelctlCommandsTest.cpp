// zelctl's command line and control-code table.
#include <gtest/gtest.h>

#include "tools/zelctl/ZelctlCommands.h"

namespace zel::zelctl {
namespace {

const Dialect kLinux{true, false, "/run/zelservice/control", "/etc/zelservice/zelservice.reg"};
const Dialect kWindows{false, true, "", ""};

// Puts a program name in front, because ParseCommandLine takes a full argc and argv. The cases
// therefore list only what a user types after the name. The vector is taken by value, so the
// insertion never touches the case's own list.
std::optional<Command> Parse(std::vector<const char*> args, const Dialect& dialect, std::string* error) {
    args.insert(args.begin(), "zelctl");
    return ParseCommandLine(static_cast<int>(args.size()), args.data(), dialect, error);
}

// One accepted command line and the request it must turn into. A command that carries no control
// code or no event type expects 0 in that field.
struct GoodCase {
    // Becomes the last part of the test's name, so it must be unique within the suite and hold
    // only letters, digits and underscores.
    const char* name;
    std::vector<const char*> args;
    Action action;
    std::uint32_t control;
    std::uint32_t eventType;
};

class ZelctlGoodTest : public ::testing::TestWithParam<GoodCase> {};

// No case here passes --control, so each one, help included, must come back with the dialect's
// default control path.
TEST_P(ZelctlGoodTest, TheCommandSendsItsControl) {
    const GoodCase& c = GetParam();
    std::string error;
    auto command = Parse(c.args, kLinux, &error);
    ASSERT_TRUE(command) << error;
    EXPECT_EQ(command->action, c.action);
    EXPECT_EQ(command->control, c.control);
    EXPECT_EQ(command->eventType, c.eventType);
    EXPECT_EQ(command->controlPath, "/run/zelservice/control");
}

// Contrast and brightness add their level to a base code: contrast 15 is 0xA0 + 15 = 0xAF, and
// brightness 7 is 0xB0 + 7 = 0xB7. Both power commands send control 13 and differ only in the
// event type, 0x12 for resume and 4 for suspend. The last row shows that -h wins even after a
// valid command.
INSTANTIATE_TEST_SUITE_P(
    Commands, ZelctlGoodTest,
    ::testing::Values(GoodCase{"Status", {"status"}, Action::Status, 0, 0},
                      GoodCase{"Stop", {"stop"}, Action::Stop, 1, 0},
                      GoodCase{"ControlHex", {"control", "0xA7"}, Action::Control, 0xA7, 0},
                      GoodCase{"ControlDecimal", {"control", "128"}, Action::Control, 128, 0},
                      GoodCase{"ControlLargest", {"control", "0xFFFFFFFF"}, Action::Control, 0xFFFFFFFF, 0},
                      GoodCase{"ContrastLowest", {"contrast", "0"}, Action::Control, 0xA0, 0},
                      GoodCase{"ContrastHighest", {"contrast", "15"}, Action::Control, 0xAF, 0},
                      GoodCase{"Brightness", {"brightness", "7"}, Action::Control, 0xB7, 0},
                      GoodCase{"KeySwitch", {"keyswitch"}, Action::Control, 0x90, 0},
                      GoodCase{"PowerResume", {"power", "resume"}, Action::Control, 13, 0x12},
                      GoodCase{"PowerSuspend", {"power", "suspend"}, Action::Control, 13, 4},
                      GoodCase{"Help", {"--help"}, Action::Help, 0, 0},
                      GoodCase{"HelpAfterACommand", {"status", "-h"}, Action::Help, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
    const char* name;
    std::vector<const char*> args;
    // Text the error must contain. It is a fragment and not the whole message, so the rest of the
    // wording can change without breaking the case.
    const char* mentions;
};

class ZelctlBadTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(ZelctlBadTest, ABadCommandLineGetsAClearMessage) {
    std::string error;
    EXPECT_FALSE(Parse(GetParam().args, kLinux, &error));
    EXPECT_NE(error.find(GetParam().mentions), std::string::npos) << error;
}

// Several rows sit just past a limit: contrast 16 is one above the highest level, and 0x100000000
// is one more than 32 bits hold. The install row fails only because the suite parses with kLinux;
// kWindows accepts the same word.
INSTANTIATE_TEST_SUITE_P(
    Commands, ZelctlBadTest,
    ::testing::Values(BadCase{"Nothing", {}, "no command"}, BadCase{"UnknownVerb", {"restart"}, "restart"},
                      BadCase{"ContrastTooHigh", {"contrast", "16"}, "0 to 15"},
                      BadCase{"ContrastMissing", {"contrast"}, "contrast N"},
                      BadCase{"BrightnessNotANumber", {"brightness", "high"}, "high"},
                      BadCase{"ControlMissing", {"control"}, "control CODE"},
                      BadCase{"ControlTooLarge", {"control", "0x100000000"}, "0x100000000"},
                      BadCase{"ControlNegative", {"control", "-1"}, "-1"},
                      BadCase{"PowerUnknown", {"power", "sleep"}, "sleep"},
                      BadCase{"StatusWithArgument", {"status", "now"}, "no argument"},
                      BadCase{"UnknownOption", {"--verbose", "status"}, "--verbose"},
                      BadCase{"ControlPathMissing", {"status", "--control"}, "--control needs a value"},
                      BadCase{"BadTimeout", {"--timeout", "0", "stop"}, "--timeout"},
                      BadCase{"InstallIsWindowsOnly", {"install"}, "install"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks options before and after the command, with the value as a separate word and joined by an
// equals sign. The timeout is typed in seconds and kept in milliseconds, so 3 becomes 3000.
TEST(ZelctlCommands, OptionsGoAnywhereAndTakeEitherForm) {
    std::string error;
    auto before = Parse({"--control", "/tmp/c", "--timeout=3", "stop"}, kLinux, &error);
    ASSERT_TRUE(before) << error;
    EXPECT_EQ(before->controlPath, "/tmp/c");
    EXPECT_EQ(before->timeoutMs, 3000u);
    auto after = Parse({"control", "0x80", "--control=/tmp/d"}, kLinux, &error);
    ASSERT_TRUE(after) << error;
    EXPECT_EQ(after->controlPath, "/tmp/d");
    EXPECT_EQ(after->control, 0x80u);
}

// Each dialect must refuse, and leave out of its usage text, what belongs to the other: --control
// fails under kWindows, and the Linux usage never mentions install.
TEST(ZelctlCommands, TheWindowsDialectHasInstallButNoControlSocket) {
    std::string error;
    auto install = Parse({"install", "C:\\zel\\ZelService.exe"}, kWindows, &error);
    ASSERT_TRUE(install) << error;
    EXPECT_EQ(install->action, Action::Install);
    EXPECT_EQ(install->exePath, "C:\\zel\\ZelService.exe");
    // The path is optional; leaving it out is no error and gives an empty exePath.
    EXPECT_EQ(Parse({"install"}, kWindows, &error)->exePath, "");
    EXPECT_EQ(Parse({"uninstall"}, kWindows, &error)->action, Action::Uninstall);
    EXPECT_FALSE(Parse({"--control", "/x", "status"}, kWindows, &error));
    EXPECT_NE(Usage("zelctl", kWindows).find("install [EXE]"), std::string::npos);
    EXPECT_EQ(Usage("zelctl", kLinux).find("install"), std::string::npos);
    EXPECT_NE(Usage("zelctl", kLinux).find("--control PATH"), std::string::npos);
}

TEST(ZelctlCommands, StatusAndRefusalsReadAsText) {
    // The values are in the order type, state, accepted controls, exit code, specific code,
    // checkpoint and wait hint. State 4 is printed first, as the word RUNNING, and the first and
    // third values as eight hex digits.
    EXPECT_EQ(FormatStatus({0x110, 4, 0x41, 0, 0, 0, 3000}),
              "RUNNING type=0x00000110 accepted=0x00000041 exit=0 specific=0 checkpoint=0 waithint=3000");
    EXPECT_STREQ(StateName(3), "STOP_PENDING");
    // A state number outside the known ones still gives printable text, not a null pointer.
    EXPECT_STREQ(StateName(42), "UNKNOWN");
    // A null result means that the code is not a refusal, so callers have to test for it before
    // printing.
    EXPECT_NE(RefusalText(1052), nullptr);
    EXPECT_EQ(RefusalText(120), nullptr) << "120 is an answer, not a refusal";
}

TEST(ZelctlCommands, NumbersAreDecimalOrHexWithinThirtyTwoBits) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    // The cases pair each limit with its neighbour: 4294967295 is the largest value that fits, and
    // 4294967296 must give nothing, not wrap to 0. A prefix without digits, a sign, an empty text
    // and trailing letters are refused as well.
    const Case cases[] = {
        {"0", 0u},          {"4294967295", 0xFFFFFFFFu},  {"0xFFFFFFFF", 0xFFFFFFFFu},   {"0X1f", 0x1Fu},
        {"0xa7", 0xA7u},    {"4294967296", std::nullopt}, {"0x100000000", std::nullopt}, {"0x", std::nullopt},
        {"", std::nullopt}, {"-1", std::nullopt},         {"12a", std::nullopt},         {"0x1g", std::nullopt}};
    // The quotes keep the empty text visible in a failure message.
    for (const Case& c : cases) EXPECT_EQ(ParseControlNumber(c.text), c.value) << '"' << c.text << '"';
}

TEST(ZelctlCommands, MessagesNameTheRequestAndTheError) {
    struct Case {
        std::vector<const char*> args;
        std::string named;
    };
    // The code is shown in hex beside the word the user typed: contrast 7 gives 0xa0 + 7 = 0xa7,
    // and power gives 13 = 0xd. The control command shows its code without brackets, because the
    // code is its own argument.
    const Case cases[] = {{{"control", "0x80"}, "control 0x80"},
                          {{"contrast", "7"}, "contrast (control 0xa7)"},
                          {{"stop"}, "stop (control 0x1)"},
                          {{"power", "suspend"}, "power (control 0xd)"}};
    for (const Case& c : cases) {
        std::string error;
        const auto command = Parse(c.args, kLinux, &error);
        ASSERT_TRUE(command) << error;
        EXPECT_EQ(DescribeRequest(*command), c.named);
    }
    EXPECT_EQ(ErrorMessage("stop refused", 1052, "not now"), "stop refused: error 1052, not now");
    // With no detail text the comma goes too, so the message ends at the error number.
    EXPECT_EQ(ErrorMessage("cannot query ZelService", 5, ""), "cannot query ZelService: error 5");
}

}  // namespace
}  // namespace zel::zelctl

namespace zel::zelctl {
namespace {

// What each command asks of the service handle. The operator commands must
// stay within what the default service security grants an authenticated
// user, or they fail with error 5 for anybody but an administrator; stop
// needs SERVICE_STOP and nothing the user commands do.
TEST(ZelctlAccess, EachControlAsksForExactlyTheRightItNeeds) {
    struct Case {
        std::vector<const char*> args;
        std::uint32_t access;
        bool operatorCommand = false;  // must work for a user who is no administrator
    };
    // The user-defined codes run from 128 to 255, so 0xC0 needs that right while 0x100, just past
    // the range, falls back to interrogate. Codes 2 and 6 need pause-continue, and stop is control
    // 1 with a right of its own.
    const Case cases[] = {
        {{"contrast", "7"}, kServiceUserDefinedControl | kServiceQueryStatus, true},
        {{"brightness", "15"}, kServiceUserDefinedControl | kServiceQueryStatus, true},
        {{"keyswitch"}, kServiceUserDefinedControl | kServiceQueryStatus, true},
        {{"control", "0xC0"}, kServiceUserDefinedControl | kServiceQueryStatus, true},
        {{"control", "4"}, kServiceInterrogate | kServiceQueryStatus, true},
        {{"control", "2"}, kServicePauseContinue | kServiceQueryStatus},
        {{"control", "6"}, kServicePauseContinue | kServiceQueryStatus},
        {{"stop"}, kServiceStop | kServiceQueryStatus},
        // Codes the service manager refuses from programs whatever the
        // access: the least right, so the caller sees that refusal.
        {{"power", "resume"}, kServiceInterrogate | kServiceQueryStatus},
        {{"control", "0"}, kServiceInterrogate | kServiceQueryStatus},
        {{"control", "0x100"}, kServiceInterrogate | kServiceQueryStatus},
    };
    for (const Case& c : cases) {
        std::string error;
        auto command = Parse(c.args, kWindows, &error);
        ASSERT_TRUE(command) << c.args[0] << ": " << error;
        // Compared for equality, so asking for too much fails just as asking for too little does.
        EXPECT_EQ(ServiceAccessForControl(command->control), c.access) << c.args[0] << " " << command->control;
        // The mask leaves only the rights an authenticated user lacks, and nothing may remain.
        // Rows without the flag are not checked for this.
        if (c.operatorCommand) {
            EXPECT_EQ(ServiceAccessForControl(command->control) & ~kAuthenticatedUserAccess, 0u)
                << c.args[0] << ": an operator command needs more than a user holds";
        }
    }
}

TEST(ZelctlAccess, AccessDeniedSaysAnAdministratorsPromptIsNeeded) {
    const char* text = RefusalText(5);
    // Must stop the test on null, because building a std::string from a null pointer is undefined.
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("administrator"), std::string::npos) << text;
}

// Repeated --depend options add up in the order given. An empty name, or one with a backslash or a
// comma, is refused, and so is the option with a command other than install.
TEST(ZelctlInstall, DependOptionNamesServicesOfInstallOnly) {
    std::string error;
    auto command = Parse({"--depend", "LumCanPnP", "--depend=NuvRax", "install"}, kWindows, &error);
    ASSERT_TRUE(command) << error;
    EXPECT_EQ(command->action, Action::Install);
    EXPECT_EQ(command->dependencies, (std::vector<std::string>{"LumCanPnP", "NuvRax"}));
    for (std::vector<const char*> bad :
         {std::vector<const char*>{"--depend", "A\\B", "install"}, std::vector<const char*>{"--depend", "", "install"},
          std::vector<const char*>{"--depend", "A,B", "install"},
          std::vector<const char*>{"--depend", "LumCanPnP", "status"}}) {
        // Every bad row has at least three words, so the two indexes in the message stay in range.
        EXPECT_FALSE(Parse(bad, kWindows, &error)) << bad[1] << " " << bad[2];
    }
    EXPECT_FALSE(Parse({"--depend", "LumCanPnP", "status"}, kLinux, &error)) << "Windows only";
}

}  // namespace
}  // namespace zel::zelctl
