// Which desktop input the daemon uses: the --input forms, the default rule,
// and what it says at start when a backend cannot be opened.
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/posix/desktop/DesktopInput.h"
#include "platform/posix/desktop/FixedUsKeyboard.h"
#include "platform/posix/desktop/UinputInput.h"

namespace zel::posix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Kind = InputSpec::Kind;

// One row of the default rule. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores.
struct DefaultCase {
    const char* name;
    bool uinputOpens;
    const char* display;
    Kind kind;
};

class DefaultInput : public ::testing::TestWithParam<DefaultCase> {};

// The inputs are passed in as arguments, so the rule is tested without looking at this machine's
// devices or environment.
TEST_P(DefaultInput, FollowsTheRule) {
    const DefaultCase& c = GetParam();
    const InputSpec spec = ChooseDefaultInput(c.uinputOpens, c.display);
    EXPECT_EQ(spec.kind, c.kind);
    EXPECT_TRUE(spec.chosen);
    if (c.kind == Kind::Record) {
        EXPECT_EQ(spec.recordPath, "-");
    }
    if (c.kind == Kind::Uinput) {
        EXPECT_EQ(spec.layout, "") << "the system's layout";
    }
}

// The rows fix the order: uinput if it opens, else XTest if there is a non-empty display, else the
// record sink.
INSTANTIATE_TEST_SUITE_P(Cases, DefaultInput,
                         ::testing::Values(DefaultCase{"uinput_wins_over_a_display", true, ":0", Kind::Uinput},
                                           DefaultCase{"uinput_without_display", true, nullptr, Kind::Uinput},
                                           DefaultCase{"xtest_when_only_a_display", false, ":1", Kind::XTest},
                                           DefaultCase{"empty_display_is_no_display", false, "", Kind::Record},
                                           DefaultCase{"record_to_stdout_otherwise", false, nullptr, Kind::Record}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InputOption, AGivenInputIsKept) {
    InputSpec spec;
    std::string error;
    ASSERT_TRUE(ParseInputSpec("record:/tmp/x.rec", &spec, &error)) << error;
    const InputSpec resolved = ResolveInputSpec(spec);
    EXPECT_EQ(resolved.kind, Kind::Record);
    EXPECT_EQ(resolved.recordPath, "/tmp/x.rec");
}

// Only chosen is checked, because which input is picked depends on the machine running the test.
TEST(InputOption, NoOptionIsResolvedToAChoice) { EXPECT_TRUE(ResolveInputSpec(InputSpec{}).chosen); }

TEST(InputOption, UinputTakesAnXkbLayout) {
    InputSpec spec;
    std::string error;
    ASSERT_TRUE(ParseInputSpec("uinput:de(nodeadkeys)", &spec, &error)) << error;
    EXPECT_EQ(spec.kind, Kind::Uinput);
    EXPECT_EQ(spec.layout, "de(nodeadkeys)");
    EXPECT_TRUE(spec.chosen);
    // A colon announces a layout, so leaving it out after the colon is an error rather than a
    // request for the default.
    EXPECT_FALSE(ParseInputSpec("uinput:", &spec, &error));
    EXPECT_THAT(error, HasSubstr("uinput[:LAYOUT]"));
}

// Opens a backend from its option text and collects the lines it says. DesktopInput is given the
// record sink and the keyboard by reference; the tests compare addresses with these members to see
// which one is in use.
class OpeningFails : public ::testing::Test {
protected:
    std::unique_ptr<DesktopInput> Open(const std::string& option) {
        InputSpec spec;
        std::string error;
        EXPECT_TRUE(ParseInputSpec(option, &spec, &error)) << error;
        // Replaces the sink of an earlier call, so a test should open only one desktop at a time.
        record = std::make_unique<RecordSink>(spec);
        return std::make_unique<DesktopInput>(spec, *record, keyboard,
                                              [this](const std::string& line) { said.push_back(line); });
    }
    FixedUsKeyboard keyboard;
    std::unique_ptr<RecordSink> record;
    std::vector<std::string> said;
};

TEST_F(OpeningFails, XTestWithoutAServerSaysSoAndDeliversNothing) {
    const char* saved = std::getenv("DISPLAY");
    // Copied because the pointer from getenv may no longer be valid once setenv changes the
    // variable.
    const std::string keep = saved ? saved : "";
    ::setenv("DISPLAY", ":999", 1);
    auto desktop = Open("xtest");
    // Put back before the first assertion, since a failing ASSERT returns at once and would leave
    // :999 to later tests. A variable that was not set is removed, not set to an empty text.
    saved ? ::setenv("DISPLAY", keep.c_str(), 1) : ::unsetenv("DISPLAY");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_THAT(said[0], HasSubstr("input: xtest on display :999"));
    EXPECT_THAT(said[0], HasSubstr("input is not delivered"));
    // The record sink stands in for the backend that did not open, but the null desktop handle
    // below shows that it accepts no input in this role.
    EXPECT_EQ(&desktop->Input(), record.get());
    EXPECT_EQ(desktop->Input().OpenInputDesktop(0, false, kInputDesktopAccess), DesktopHandle::Null());
    EXPECT_EQ(&desktop->Keyboard(), &keyboard);
}

TEST_F(OpeningFails, UinputWithoutTheDeviceSaysSoAndDeliversNothing) {
    // Where the device can be opened the failure cannot be provoked, so the test is skipped
    // instead of failing.
    if (UinputAvailable()) GTEST_SKIP() << "this machine has /dev/uinput";
    auto desktop = Open("uinput:de");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_THAT(said[0], HasSubstr("input: uinput: cannot open /dev/uinput"));
    EXPECT_EQ(desktop->Input().OpenInputDesktop(0, false, kInputDesktopAccess), DesktopHandle::Null());
}

TEST_F(OpeningFails, RecordIsTheRecordSinkWithTheBuiltInLayout) {
    auto desktop = Open("record:-");
    // The dash stands for standard output. ElementsAre also demands that this is the only line
    // said, with no failure message beside it.
    EXPECT_THAT(said, ElementsAre("input: record to standard output, US English layout"));
    EXPECT_EQ(&desktop->Input(), record.get());
    EXPECT_EQ(&desktop->Keyboard(), &keyboard);
}

}  // namespace
}  // namespace zel::posix
