// Which desktop input the daemon uses: the --input forms, the default rule,
// and what it says at start when a backend cannot be opened: a named one is
// refused, the daemon's own choice falls back.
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

// One row of the rule. A null display stands for DISPLAY unset, an empty string for DISPLAY set to
// nothing; both must count as no display.
struct DefaultCase {
    const char* name;
    bool uinputOpens;
    const char* display;
    Kind kind;
};

class DefaultInput : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultInput, FollowsTheRule) {
    const DefaultCase& c = GetParam();
    // Both facts are passed in, so the rule is tested without looking at this machine's devices or
    // its DISPLAY.
    const InputSpec spec = ChooseDefaultInput(c.uinputOpens, c.display);
    EXPECT_EQ(spec.kind, c.kind);
    EXPECT_TRUE(spec.chosen);
    EXPECT_TRUE(spec.automatic) << "the daemon's own choice falls back";
    if (c.kind == Kind::Record) {
        // The path "-" means standard output.
        EXPECT_EQ(spec.recordPath, "-");
    }
    if (c.kind == Kind::Uinput) {
        EXPECT_EQ(spec.layout, "") << "the system's layout";
    }
}

// The order of preference is uinput, then a display, then records. With uinput closed and ":1" the
// choice is XTest; with "" it is Record, the same as with no display.
INSTANTIATE_TEST_SUITE_P(Cases, DefaultInput,
                         ::testing::Values(DefaultCase{"uinput_wins_over_a_display", true, ":0", Kind::Uinput},
                                           DefaultCase{"uinput_without_display", true, nullptr, Kind::Uinput},
                                           DefaultCase{"xtest_when_only_a_display", false, ":1", Kind::XTest},
                                           DefaultCase{"empty_display_is_no_display", false, "", Kind::Record},
                                           DefaultCase{"record_to_stdout_otherwise", false, nullptr, Kind::Record}),
                         [](const auto& info) { return std::string(info.param.name); });

// Resolving must pass a parsed option through unchanged: the kind and path stay, and automatic
// stays false, which is what later separates a refusal from a fallback.
TEST(InputOption, AGivenInputIsKept) {
    InputSpec spec;
    std::string error;
    ASSERT_TRUE(ParseInputSpec("record:/tmp/x.rec", &spec, &error)) << error;
    const InputSpec resolved = ResolveInputSpec(spec);
    EXPECT_FALSE(resolved.automatic) << "a named backend is refused, never replaced";
    EXPECT_EQ(resolved.kind, Kind::Record);
    EXPECT_EQ(resolved.recordPath, "/tmp/x.rec");
}

// Only chosen is checked, since the backend picked depends on the machine the test runs on.
TEST(InputOption, NoOptionIsResolvedToAChoice) { EXPECT_TRUE(ResolveInputSpec(InputSpec{}).chosen); }

TEST(InputOption, UinputTakesAnXkbLayout) {
    InputSpec spec;
    std::string error;
    ASSERT_TRUE(ParseInputSpec("uinput:de(nodeadkeys)", &spec, &error)) << error;
    EXPECT_EQ(spec.kind, Kind::Uinput);
    // All the text after the colon is the layout, with the variant in parentheses kept as part of
    // it.
    EXPECT_EQ(spec.layout, "de(nodeadkeys)");
    EXPECT_TRUE(spec.chosen);
    // A colon with no layout after it is an error, not a request for the system's layout; that is
    // written as plain "uinput". The message must show the accepted form.
    EXPECT_FALSE(ParseInputSpec("uinput:", &spec, &error));
    EXPECT_THAT(error, HasSubstr("uinput[:LAYOUT]"));
}

// DISPLAY as a case needs it, put back afterwards.
class DisplayVariable {
public:
    explicit DisplayVariable(const char* value) {
        const char* saved = std::getenv("DISPLAY");
        had_ = saved != nullptr;
        // Copied, because the pointer from getenv may no longer be valid once setenv or unsetenv
        // has run.
        if (had_) saved_ = saved;
        // Null removes the variable, while an empty string would set it to an empty value.
        value ? ::setenv("DISPLAY", value, 1) : ::unsetenv("DISPLAY");
    }
    // had_ keeps a DISPLAY that was unset apart from one that was empty, so each is restored as it
    // was.
    ~DisplayVariable() { had_ ? ::setenv("DISPLAY", saved_.c_str(), 1) : ::unsetenv("DISPLAY"); }

private:
    bool had_ = false;
    std::string saved_;
};

// Opens a DesktopInput on a record sink and a fixed keyboard owned by the fixture, and collects
// the lines it reports in said. Tests compare addresses with these members to see which parts are
// in use.
class OpeningFails : public ::testing::Test {
protected:
    std::unique_ptr<DesktopInput> Open(const InputSpec& spec) {
        // The DesktopInput gets a reference to this sink, and a second Open replaces it, so a test
        // should hold only one desktop at a time. Held in a local variable, the desktop is gone
        // before the fixture's members are.
        record = std::make_unique<RecordSink>(spec);
        return std::make_unique<DesktopInput>(spec, *record, keyboard,
                                              [this](const std::string& line) { said.push_back(line); });
    }
    std::unique_ptr<DesktopInput> Open(const std::string& option) {
        InputSpec spec;
        std::string error;
        // A failed parse fails the test but does not stop it; cases here are expected to parse and
        // to fail only on opening.
        EXPECT_TRUE(ParseInputSpec(option, &spec, &error)) << error;
        return Open(spec);
    }
    FixedUsKeyboard keyboard;
    std::unique_ptr<RecordSink> record;
    std::vector<std::string> said;
};

// A backend named by --input that cannot work: no start line, one refusal
// that names the option, the reason and what to do, and nothing delivered.
struct RefusedCase {
    const char* name;
    const char* option;
    const char* display;  // DISPLAY for the case; null: unset
    bool needsNoUinput;   // only where this machine has no /dev/uinput
    // Pieces of text that must each appear somewhere in the refusal: the reason and the advice.
    std::vector<const char*> says;
};

// OpeningFails already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class NamedBackendRefused : public OpeningFails, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(NamedBackendRefused, SaysWhatToDoAndDeliversNothing) {
    const RefusedCase& c = GetParam();
    if (c.needsNoUinput && UinputAvailable()) GTEST_SKIP() << "this machine has /dev/uinput";
    // Set before Open, which may read DISPLAY, and declared before desktop, so the old value
    // returns only after the desktop is destroyed.
    DisplayVariable display(c.display);
    auto desktop = Open(c.option);
    EXPECT_THAT(said, ::testing::IsEmpty()) << "a refused backend is not reported as running";
    const std::string& refusal = desktop->Refusal();
    // rfind with position 0 can match only at the start, so this checks a prefix: for "xtest" the
    // refusal must begin with "--input xtest".
    EXPECT_EQ(refusal.rfind(std::string("--input ") + c.option, 0), 0u) << refusal;
    EXPECT_EQ(refusal.find('\n'), std::string::npos) << "one line";
    for (const char* part : c.says) EXPECT_THAT(refusal, HasSubstr(part));
    // Delivering nothing shows as a null input desktop.
    EXPECT_EQ(desktop->Input().OpenInputDesktop(0, false, kInputDesktopAccess), DesktopHandle::Null());
    EXPECT_EQ(&desktop->Keyboard(), &keyboard);
}

// Only the first row depends on /dev/uinput being absent. The unknown layout "zz" must be refused
// with that same message whether or not the device exists, and :999 is a display number at which
// no X server is expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, NamedBackendRefused,
    ::testing::Values(
        RefusedCase{"uinput_without_the_device", "uinput", ":0", true, {"cannot open /dev/uinput", "modprobe uinput"}},
        RefusedCase{"uinput_with_a_layout_xkb_lacks", "uinput:zz", nullptr, false, {"\"zz\"", "layout XKB knows"}},
        RefusedCase{"xtest_without_display", "xtest", nullptr, false, {"DISPLAY is not set", "set DISPLAY"}},
        RefusedCase{"xtest_without_a_server", "xtest", ":999", false, {"cannot open the X display :999", "XAUTHORITY"}},
        RefusedCase{"record_into_a_missing_folder",
                    "record:/no/such/dir/x",
                    nullptr,
                    false,
                    {"cannot open /no/such/dir/x: No such file or directory", "record:- for standard output"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpeningFails, AutomaticChoiceFallsBackToRecordsAndSaysWhy) {
    if (UinputAvailable()) GTEST_SKIP() << "this machine has /dev/uinput";
    DisplayVariable display(":999");
    // By the default rule this gives XTest, marked automatic. With no server at :999 it cannot
    // open, which leads on to the records.
    auto desktop = Open(ChooseDefaultInput(false, ":999"));
    EXPECT_EQ(desktop->Refusal(), "");
    // The whole story is one line: the backend in use, why each of the others failed, and the
    // option that overrides the choice.
    ASSERT_EQ(said.size(), 1u);
    EXPECT_THAT(said[0], HasSubstr("input: record to standard output"));
    EXPECT_THAT(said[0], HasSubstr("cannot open /dev/uinput"));
    EXPECT_THAT(said[0], HasSubstr("cannot open the X display :999"));
    EXPECT_THAT(said[0], HasSubstr("--input chooses"));
    EXPECT_NE(desktop->Input().OpenInputDesktop(0, false, kInputDesktopAccess), DesktopHandle::Null())
        << "the records are delivered to standard output";
}

TEST_F(OpeningFails, AutomaticChoiceWithoutDisplaySaysSo) {
    if (UinputAvailable()) GTEST_SKIP() << "this machine has /dev/uinput";
    DisplayVariable display(nullptr);
    // Here the rule picks Record straight away, yet the line must still give the missing display
    // as a reason, and the fallback must not count as a refusal.
    auto desktop = Open(ChooseDefaultInput(false, nullptr));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_THAT(said[0], HasSubstr("DISPLAY is not set"));
    EXPECT_EQ(desktop->Refusal(), "");
}

TEST_F(OpeningFails, RecordIsTheRecordSinkWithTheBuiltInLayout) {
    auto desktop = Open("record:-");
    // A named backend that works gives a single start line with no reasons in it, unlike the
    // automatic choice.
    EXPECT_THAT(said, ElementsAre("input: record to standard output, US English layout"));
    EXPECT_EQ(desktop->Refusal(), "");
    // Compared by address: the desktop hands out the fixture's own sink, not a copy or a wrapper
    // around it.
    EXPECT_EQ(&desktop->Input(), record.get());
    EXPECT_EQ(&desktop->Keyboard(), &keyboard);
}

}  // namespace
}  // namespace zel::posix
