// The control socket's line protocol and the service manager's control rules.
#include <gtest/gtest.h>

#include "platform/posix/service/ControlProtocol.h"

namespace zel::posix {
namespace {

// One row of the request table: the line handed to the parser and what must come out of it. In
// rows with valid set to false the last three fields are only filler, because the test returns
// before comparing them.
struct RequestCase {
    const char* name;
    const char* line;
    bool valid;
    ControlRequest::Kind kind;
    std::uint32_t code;
    // The optional second number after "control". A line without it must give 0, so "control 167"
    // expects 0 while "control 13 0x12" expects 0x12.
    std::uint32_t eventType;
};

class ControlRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ControlRequestTest, ALineIsARequestOrGetsAReason) {
    const RequestCase& c = GetParam();
    std::string why;
    auto request = ParseControlRequest(c.line, &why);
    // Must be an ASSERT: it leaves the test on a mismatch, so the checks below never dereference
    // an empty optional. The parser's reason is printed when a good line is turned down.
    ASSERT_EQ(request.has_value(), c.valid) << why;
    if (!c.valid) {
        EXPECT_FALSE(why.empty());
        return;
    }
    EXPECT_EQ(request->kind, c.kind);
    EXPECT_EQ(request->code, c.code);
    EXPECT_EQ(request->eventType, c.eventType);
}

using K = ControlRequest::Kind;
INSTANTIATE_TEST_SUITE_P(Lines, ControlRequestTest,
                         ::testing::Values(RequestCase{"Status", "status", true, K::Status, 0, 0},
                                           RequestCase{"StatusWithSpaces", "  status  ", true, K::Status, 0, 0},
                                           RequestCase{"DecimalControl", "control 167", true, K::Control, 167, 0},
                                           RequestCase{"HexControl", "control 0xA7", true, K::Control, 0xA7, 0},
                                           RequestCase{"PowerEvent", "control 13 0x12", true, K::Control, 13, 0x12},
                                           RequestCase{"LargestCode", "control 0xffffffff", true, K::Control,
                                                       0xFFFFFFFF, 0},
                                           RequestCase{"Empty", "", false, K::Status, 0, 0},
                                           RequestCase{"Unknown", "reboot", false, K::Status, 0, 0},
                                           RequestCase{"StatusWithArgument", "status now", false, K::Status, 0, 0},
                                           RequestCase{"ControlWithoutCode", "control", false, K::Status, 0, 0},
                                           RequestCase{"ControlNotANumber", "control abc", false, K::Status, 0, 0},
                                           RequestCase{"ControlNegative", "control -1", false, K::Status, 0, 0},
                                           RequestCase{"ControlTooLarge", "control 4294967296", false, K::Status, 0, 0},
                                           RequestCase{"HexTooLong", "control 0x100000000", false, K::Status, 0, 0},
                                           RequestCase{"BareHexPrefix", "control 0x", false, K::Status, 0, 0},
                                           RequestCase{"TooManyWords", "control 1 2 3", false, K::Status, 0, 0},
                                           RequestCase{"CaseMatters", "STATUS", false, K::Status, 0, 0},
                                           RequestCase{"Monitor", "monitor", true, K::Monitor, 0, 0},
                                           RequestCase{"Settings", "settings", true, K::Settings, 0, 0},
                                           RequestCase{"Agents", "agents", true, K::Agents, 0, 0},
                                           RequestCase{"Details", " details", true, K::Details, 0, 0},
                                           RequestCase{"DetailsWithArgument", "details all", false, K::Status, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ControlProtocol, RequestsAndRepliesReadBackAsWritten) {
    for (const ControlRequest& request :
         {ControlRequest{K::Status, 0, 0}, ControlRequest{K::Control, 0xA7, 0}, ControlRequest{K::Control, 13, 0x12},
          ControlRequest{K::Monitor, 0, 0}, ControlRequest{K::Settings, 0, 0}, ControlRequest{K::Agents, 0, 0},
          ControlRequest{K::Details, 0, 0}}) {
        std::string line = FormatControlRequest(request);
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        auto parsed = ParseControlRequest(line, nullptr);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->kind, request.kind);
        EXPECT_EQ(parsed->code, request.code);
        EXPECT_EQ(parsed->eventType, request.eventType);
    }
    const ServiceStatus status{0x110, kServiceRunning, 0x41, 0, 0, 0, 3000};
    std::string line = FormatStatusReply(status);
    EXPECT_EQ(line,
              "status RUNNING type=0x00000110 accepted=0x00000041 exit=0 specific=0 checkpoint=0 waithint=3000\n");
    line.pop_back();
    auto reply = ParseControlReply(line);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, ControlReply::Kind::Status);
    EXPECT_EQ(reply->status.dwCurrentState, kServiceRunning);
    EXPECT_EQ(reply->status.dwControlsAccepted, 0x41u);
    EXPECT_EQ(reply->status.dwWaitHint, 3000u);

    EXPECT_EQ(FormatResultReply(120), "result 120\n");
    auto result = ParseControlReply("result 120");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, ControlReply::Kind::Result);
    EXPECT_EQ(result->value, 120u);
    auto refused = ParseControlReply("refused 1052");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, ControlReply::Kind::Refused);
    auto error = ParseControlReply("error unknown request: x");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, "unknown request: x");
    EXPECT_FALSE(ParseControlReply("result"));
    EXPECT_FALSE(ParseControlReply("status RUNNING"));
    EXPECT_FALSE(ParseControlReply("hello"));
    EXPECT_EQ(FormatErrorReply("a\nb"), "error a?b\n") << "a reply is always one line";
}

struct GateCase {
    const char* name;
    std::uint32_t state;
    std::uint32_t accepted;
    bool registered;
    std::uint32_t control;
    // Empty means the control is delivered; otherwise this is the error number the gate must
    // return.
    std::optional<std::uint32_t> refusal;
};

class ControlGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(ControlGateTest, TheControlIsDeliveredOrRefusedAsTheServiceManagerDoes) {
    const GateCase& c = GetParam();
    ServiceStatus status;
    status.dwCurrentState = c.state;
    status.dwControlsAccepted = c.accepted;
    // Compares optionals, so a row fails on the wrong error number as well as on a wrong decision
    // to deliver.
    EXPECT_EQ(GateControl(status, c.registered, c.control), c.refusal);
}

// Leaves out pause, continue and shutdown, which is why those rows expect 1052 even though the
// service is running.
constexpr std::uint32_t kAccepted = kServiceAcceptStop | kServiceAcceptPowerEvent;
// Several rows show which rule wins. Stop while starting gives 1061, not 1052, although the mask
// is 0, so the state outranks the mask. Interrogate passes with that same empty mask, yet gets
// 1062 once stopped and 1061 without a handler. User codes need no mask bit: 0x80 and 0xA7 pass
// while running, but 0xA7 is refused while stopping. Codes 0, 0x40 and 0x100 give 87 even in the
// running state.
INSTANTIATE_TEST_SUITE_P(
    Rules, ControlGateTest,
    ::testing::Values(
        GateCase{"UserCodeWhileRunning", kServiceRunning, kAccepted, true, 0xA7, std::nullopt},
        GateCase{"UnimplementedUserCodeStillReachesTheHandler", kServiceRunning, kAccepted, true, 0x80, std::nullopt},
        GateCase{"StopAccepted", kServiceRunning, kAccepted, true, kServiceControlStop, std::nullopt},
        GateCase{"PowerEventAccepted", kServiceRunning, kAccepted, true, kServiceControlPowerEvent, std::nullopt},
        GateCase{"PauseNotAccepted", kServiceRunning, kAccepted, true, kServiceControlPause, 1052u},
        GateCase{"ContinueNotAccepted", kServiceRunning, kAccepted, true, kServiceControlContinue, 1052u},
        GateCase{"ShutdownNotAccepted", kServiceRunning, kAccepted, true, kServiceControlShutdown, 1052u},
        GateCase{"StopWhileStarting", kServiceStartPending, 0, true, kServiceControlStop, 1061u},
        GateCase{"UserCodeWhileStopping", kServiceStopPending, kAccepted, true, 0xA7, 1061u},
        GateCase{"InterrogateWhileStarting", kServiceStartPending, 0, true, kServiceControlInterrogate, std::nullopt},
        GateCase{"AnythingOnceStopped", kServiceStopped, kAccepted, true, kServiceControlInterrogate, 1062u},
        GateCase{"NoHandlerYet", 0, 0, false, kServiceControlInterrogate, 1061u},
        GateCase{"CodeZero", kServiceRunning, kAccepted, true, 0, 87u},
        GateCase{"ReservedCode", kServiceRunning, kAccepted, true, 0x40, 87u},
        GateCase{"BeyondAByte", kServiceRunning, kAccepted, true, 0x100, 87u}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel::posix
