/*
 * Turns a setting's name and its typed value into a checked 32-bit assignment, and words the line
 * that reports a change. ParseSettingAssignment looks up the spec, reads the value as a number or,
 * for address settings, as address text, then passes the result through CheckParams. Nothing is
 * stored here: the caller gets an assignment, or nothing and a reason in *error.
 * DescribeSettingChange later reads the spec through the pointer kept in that assignment.
 */
#include "tools/zelctl/SettingValue.h"

#include <vector>

#include "platform/ServiceManager.h"

namespace zel::zelctl {
namespace {

// Only these settings accept address text; a dotted value for another one is reported as not a
// number.
bool IsAddress(const ParamSpec& spec) {
    const std::string_view name = spec.name;
    return name == "PeerAddress" || name == "PeerMask" || name == "ListenAddress";
}

// "a.b.c.d", each part 0 to 255 in at most three decimal digits.
std::optional<std::uint32_t> ParseDotted(std::string_view text) {
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        std::uint32_t number = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
            number = number * 10 + static_cast<std::uint32_t>(text[digits] - '0');
            // Stopping at the fourth digit also keeps number at 999 or less, so it cannot overflow
            // before the check against 255.
            if (++digits > 3) return std::nullopt;
        }
        // No digits means an empty part, as in 1..2.3.
        if (digits == 0 || number > 255) return std::nullopt;
        address = address << 8 | number;
        text.remove_prefix(digits);
    }
    if (!text.empty()) return std::nullopt;
    return address;
}

// "/N", N from 0 to 32: the mask of N leading one bits.
std::optional<std::uint32_t> ParsePrefix(std::string_view text) {
    // The length limits also make text[1] below valid to read.
    if (text.size() < 2 || text.size() > 3 || text.front() != '/') return std::nullopt;
    auto bits = ParseControlNumber(text.substr(1));
    // A leading zero is refused in the two-character form, so /0 passes but /07 does not.
    if (!bits || *bits > 32 || (text[1] == '0' && text.size() == 3)) return std::nullopt;
    // Shifting a 32-bit value by 32 is undefined, so /0 is handled apart. /24 shifts by 8 and
    // gives 0xFFFFFF00.
    return *bits == 0 ? 0u : ~std::uint32_t{0} << (32 - *bits);
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

// error must not be null: it is written on each failure and left alone on success.
std::optional<SettingAssignment> ParseSettingAssignment(std::string_view name, std::string_view value,
                                                        std::string* error) {
    const auto fail = [&](std::string why) -> std::optional<SettingAssignment> {
        *error = std::move(why);
        return std::nullopt;
    };
    const ParamSpec* spec = FindParam(name);
    if (spec == nullptr) {
        // The settings check's own words, with its guess at the intended name.
        const StoredParam unknown{std::string(name), 4, {0, 0, 0, 0}};
        const auto problems = CheckParams(std::span(&unknown, 1));
        return fail((problems.empty() ? Quoted(name) + ": unknown value" : problems.front()) +
                    "; zelctl settings lists the values");
    }
    const std::string shown = std::string(spec->name) + " " + Quoted(value);
    // The plain number is tried first for every setting, so an address may also be given as
    // 0xC0A80007.
    std::optional<std::uint32_t> number = ParseControlNumber(value);
    if (!number && IsAddress(*spec)) {
        number = ParseDotted(value);
        if (!number && std::string_view(spec->name) == "PeerMask") number = ParsePrefix(value);
        if (!number) {
            return fail(shown + ": not an IPv4 address (such as 192.168.0.7)" +
                        (std::string_view(spec->name) == "PeerMask" ? std::string(", a prefix (/24)") : "") +
                        " or a number (decimal or 0x hexadecimal)");
        }
    } else if (!number) {
        return fail(shown + ": not a number from " + std::to_string(spec->minimum) + " to " +
                    std::to_string(spec->maximum) + " (decimal or 0x hexadecimal)");
    }
    // The range as the settings check holds the stored value to it.
    const StoredParam stored{spec->name,
                             4,
                             {static_cast<std::uint8_t>(*number), static_cast<std::uint8_t>(*number >> 8),
                              static_cast<std::uint8_t>(*number >> 16), static_cast<std::uint8_t>(*number >> 24)}};
    // The value is laid out lowest byte first, 0xC0A80007 as 07 00 A8 C0. This call is what
    // enforces the range; the parsing above only settles the form.
    const auto problems = CheckParams(std::span(&stored, 1));
    if (!problems.empty()) return fail(problems.front() + "; nothing was changed");
    return SettingAssignment{spec, *number};
}

std::string DescribeSettingChange(const SettingAssignment& assignment, const std::optional<std::uint32_t>& before,
                                  const std::string& store) {
    const ParamSpec& spec = *assignment.spec;
    std::string from;
    // A stored 0 counts as set; only an empty optional leads to the "not set" wording, with the
    // spec's default if it has one.
    if (before) {
        from = FormatParamValue(spec, *before);
    } else {
        from = std::string("not set (") +
               (spec.defaultValue ? "default " + FormatParamValue(spec, *spec.defaultValue) : std::string("absent")) +
               ")";
    }
    return std::string(spec.name) + ": " + from + " -> " + FormatParamValue(spec, assignment.value) + " in " + store;
}

}  // namespace zel::zelctl
