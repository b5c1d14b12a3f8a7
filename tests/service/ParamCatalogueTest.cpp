// The settings check: which stored values it reports, and how.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "service/ParamCatalogue.h"

namespace zel {
namespace {

// Lays the number out low byte first, the byte order of a REG_DWORD on Windows: 5100 is 0x13EC, so
// the data become EC 13 00 00. The 4 is the registry's type number for REG_DWORD. Cases that need
// another type or length build the StoredParam by hand.
StoredParam Dword(std::string name, std::uint32_t value) {
    return {std::move(name),
            4,
            {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
             static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)}};
}

// One stored value and the verdict on it. The text need only be contained in the problem line, so
// a case can pin down the part it is about.
struct CheckCase {
    const char* label;
    StoredParam value;
    const char* expected;  // a part of the one problem line, or nullptr for none
};

// GoogleTest finds this by argument type and prints the label for a failed case instead of the raw
// bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.label; }

class ParamCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ParamCheck, ReportsWhatIsWrongWithOneValue) {
    const CheckCase& c = GetParam();
    const std::vector<StoredParam> values{c.value};
    const auto problems = CheckParams(values);
    if (c.expected == nullptr) {
        // The streamed part is evaluated only when the expectation fails, so front() is never
        // called on an empty list.
        EXPECT_TRUE(problems.empty()) << problems.front();
    } else {
        // An ASSERT, because the next line reads problems[0] and must not run on an empty list.
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_NE(problems[0].find(c.expected), std::string::npos) << problems[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, ParamCheck,
    ::testing::Values(
        CheckCase{"port", Dword("Port", 5100), nullptr},
        CheckCase{"names_ignore_case", Dword("peeraddress", 0x7F000001), nullptr},
        CheckCase{"highest_port", Dword("Port", 65535), nullptr},
        CheckCase{"port_zero", Dword("Port", 0), "out of range 1..65535"},
        CheckCase{"port_too_high", Dword("Port", 65536), "65536 (0x00010000) is out of range"},
        CheckCase{"typo_is_unknown", Dword("PeerAdress", 1),
                  "unknown value, the service does not read it (did you mean \"PeerAddress\"?)"},
        CheckCase{"unrelated_name", Dword("Colour", 1), "\"Colour\": unknown value, the service does not read it"},
        CheckCase{"string_value", StoredParam{"ZELMouse", 1, {'1', 0}},
                  "REG_SZ, not REG_DWORD (dword:): the default 0"},
        CheckCase{"binary_without_default", StoredParam{"ListenAddress", 3, {1, 2, 3, 4}}, "REG_BINARY, not REG_DWORD"},
        CheckCase{"short_dword", StoredParam{"MouseStep1", 4, {1, 0}}, "a REG_DWORD of 2 bytes, not 4"},
        CheckCase{"agent_choice", Dword("InputAgent", 2), "out of range 0..1"},
        CheckCase{"address_shown_dotted", Dword("PeerMask", 0xFFFFFF00u), nullptr},
        CheckCase{"pass_interval", Dword("AddressPassInterval", 0), nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

// An empty optional stands for a value without a default, as with PeerAddress. That differs from a
// default of 0, which ZELMouse has.
TEST(ParamCatalogue, EveryValueTheServiceReadsIsKnownWithItsDefault) {
    const struct {
        const char* name;
        std::optional<std::uint32_t> defaultValue;
    } expected[] = {{"Port", 5100},
                    {"ZELMouse", 0},
                    {"MouseStep0", 0},
                    {"MouseStep4", 20},
                    {"MouseSpeed0", 1},
                    {"MouseSpeed4", 10},
                    {"PeerMask", 0xFFFFFFFFu},
                    {"PeerAddress", {}},
                    {"AddressPassInterval", 60}};
    for (const auto& e : expected) {
        const ParamSpec* spec = FindParam(e.name);
        // Ends the test at an unknown name, before the null pointer would be dereferenced.
        ASSERT_NE(spec, nullptr) << e.name;
        EXPECT_EQ(spec->defaultValue, e.defaultValue) << e.name;
    }
    EXPECT_EQ(FindParam("Port2"), nullptr);
}

TEST(ParamCatalogue, AddressesAreShownDotted) {
    // The dotted form takes the high byte first: C0 A8 00 07 gives 192.168.0.7. Port goes through
    // the same function but is shown in decimal.
    EXPECT_EQ(FormatParamValue(*FindParam("PeerAddress"), 0xC0A80007u), "192.168.0.7 (0xc0a80007)");
    EXPECT_EQ(FormatParamValue(*FindParam("Port"), 5100), "5100 (0x000013ec)");
}

TEST(ParamCatalogue, DescribeParamsShowsEachValueFromItsLookup) {
    // Plays a store with three kinds of answer: a good Port, a ZELMouse of the wrong type, and
    // nothing at all for the other names.
    const auto lookup = [](const ParamSpec& spec) -> std::optional<StoredParam> {
        if (std::string_view(spec.name) == "Port") return Dword("Port", 6000);
        if (std::string_view(spec.name) == "ZELMouse") return StoredParam{"ZELMouse", 1, {'1', 0}};
        return std::nullopt;
    };
    const std::vector<std::string> all = DescribeParams(lookup, "test.reg", true);
    const std::vector<std::string> portable = DescribeParams(lookup, "test.reg", false);
    ASSERT_EQ(all.size(), KnownParams().size());
    std::size_t windowsOnly = 0;
    // Counted from the catalogue itself, so a new Windows-only value does not break the size
    // check.
    for (const ParamSpec& spec : KnownParams()) windowsOnly += spec.windowsOnly ? 1 : 0;
    EXPECT_EQ(portable.size(), all.size() - windowsOnly);
    EXPECT_EQ(all[0], "Port = 6000 (0x00001770)  from test.reg");
    // rfind with start position 0 can match only at the beginning, which makes it a test for the
    // prefix.
    const auto mouse =
        std::find_if(all.begin(), all.end(), [](const std::string& l) { return l.rfind("ZELMouse", 0) == 0; });
    ASSERT_NE(mouse, all.end());
    EXPECT_NE(mouse->find("default (the stored value is REG_SZ"), std::string::npos) << *mouse;
}

}  // namespace
}  // namespace zel
