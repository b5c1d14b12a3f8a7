#include "service/ParamCatalogue.h"

#include <algorithm>
#include <cstdio>

#include "common/Params.h"

namespace zel {
namespace {

// As a maximum together with a minimum of 0, this makes the range test in CheckParams pass for all
// 32-bit values.
constexpr std::uint32_t kAny = 0xFFFFFFFFu;
constexpr std::uint32_t kInt32Max = 0x7FFFFFFFu;

constexpr ParamSpec kParams[] = {
    {"Port", static_cast<std::uint32_t>(kDefaultPeerPort), 1, 65535, "TCP port of the remote peer"},
    {"PeerAddress", std::nullopt, 0, kAny, "the only IPv4 address allowed to connect"},
    {"PeerMask", 0xFFFFFFFFu, 0, kAny, "which bits of PeerAddress must match"},
    {"ListenAddress", std::nullopt, 0, kAny, "the IPv4 address the server listens on"},
    {"ZELMouse", 0, 0, kAny, "mouse emulation allowed when non-zero"},
    {"MouseStep0", 0, 0, kInt32Max, "repeat count of mouse speed 0"},
    {"MouseStep1", 5, 0, kInt32Max, "repeat count of mouse speed 1"},
    {"MouseStep2", 10, 0, kInt32Max, "repeat count of mouse speed 2"},
    {"MouseStep3", 15, 0, kInt32Max, "repeat count of mouse speed 3"},
    {"MouseStep4", 20, 0, kInt32Max, "repeat count of mouse speed 4"},
    {"MouseSpeed0", 1, 0, 1000, "pointer step multiplier 0"},
    {"MouseSpeed1", 2, 0, 1000, "pointer step multiplier 1"},
    {"MouseSpeed2", 5, 0, 1000, "pointer step multiplier 2"},
    {"MouseSpeed3", 10, 0, 1000, "pointer step multiplier 3"},
    {"MouseSpeed4", 10, 0, 1000, "pointer step multiplier 4"},
    {"AddressPassInterval", 60, 0, 86400, "seconds between address passes (0 counts as 60)"},
    {"InputAgent", std::nullopt, 0, 1, "input or session agents: absent automatic, 0 never, 1 always", false},
};

// Folds ASCII letters only and ignores the locale; other bytes must match exactly.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
    // The size test must come first, since std::equal takes its length from a alone and would read
    // past a shorter b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Fold(x) == Fold(y); });
}

// Edit distance without regard to case, for the likely intended name.
std::size_t Distance(std::string_view a, std::string_view b) {
    // One row of the edit-distance table is enough: row[j] is the cost of turning the first i
    // characters of a into the first j of b. "MouseStp1" against "MouseStep1" gives 1, for the
    // missing letter.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Still the previous row's value here; it is saved before being overwritten because
            // the next column needs it as its diagonal.
            const std::size_t above = row[j];
            const std::size_t change = diagonal + (Fold(a[i - 1]) == Fold(b[j - 1]) ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, change});
            diagonal = above;
        }
    }
    return row[b.size()];
}

const char* TypeName(std::uint32_t type) {
    // The position is the registry type number, so the order must not change: 4 is REG_DWORD and
    // 11 REG_QWORD, while 12 falls outside and gives the fallback text.
    static constexpr const char* kNames[] = {"REG_NONE",
                                             "REG_SZ",
                                             "REG_EXPAND_SZ",
                                             "REG_BINARY",
                                             "REG_DWORD",
                                             "REG_DWORD_BIG_ENDIAN",
                                             "REG_LINK",
                                             "REG_MULTI_SZ",
                                             "REG_RESOURCE_LIST",
                                             "REG_FULL_RESOURCE_DESCRIPTOR",
                                             "REG_RESOURCE_REQUIREMENTS_LIST",
                                             "REG_QWORD"};
    return type < std::size(kNames) ? kNames[type] : "an unknown type";
}

std::string Quoted(std::string_view name) {
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted.push_back('"');
    quoted.append(name);
    quoted.push_back('"');
    return quoted;
}

std::string DefaultText(const ParamSpec& spec) {
    // An allow-list that cannot be read admits nobody rather than everybody.
    if (std::string_view(spec.name) == "PeerAddress") return "the service refuses every station";
    if (!spec.defaultValue) return "it counts as absent";
    // For Port this reads "the default 5100 (0x000013ec) is used".
    return "the default " + FormatParamValue(spec, *spec.defaultValue) + " is used";
}

bool IsAddress(const ParamSpec& spec) {
    const std::string_view name = spec.name;
    // The exact comparison is enough because spec.name carries the table's own spelling, not the
    // spelling of the stored value.
    return name == "PeerAddress" || name == "PeerMask" || name == "ListenAddress";
}

}  // namespace

std::span<const ParamSpec> KnownParams() { return kParams; }

// Ignores case, so "port" finds Port. The result points into the constant table and needs no
// freeing.
const ParamSpec* FindParam(std::string_view name) {
    for (const auto& spec : kParams) {
        if (SameName(spec.name, name)) return &spec;
    }
    return nullptr;
}

std::optional<std::uint32_t> DwordOf(const StoredParam& value) {
    // Type 4 is REG_DWORD. The length is checked as well, so the four reads below stay within the
    // data.
    if (value.type != 4 || value.data.size() != 4) return std::nullopt;
    // The lowest byte comes first: EC 13 00 00 gives 0x13EC, which is 5100. The casts before the
    // shifts keep the arithmetic unsigned when the top bit is set.
    return static_cast<std::uint32_t>(value.data[0]) | static_cast<std::uint32_t>(value.data[1]) << 8 |
           static_cast<std::uint32_t>(value.data[2]) << 16 | static_cast<std::uint32_t>(value.data[3]) << 24;
}

std::string FormatParamValue(const ParamSpec& spec, std::uint32_t value) {
    char text[48];
    if (IsAddress(spec)) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u (0x%08x)", value >> 24, (value >> 16) & 0xFF, (value >> 8) & 0xFF,
                      value & 0xFF, value);
    } else {
        std::snprintf(text, sizeof text, "%u (0x%08x)", value, value);
    }
    return text;
}

std::string DescribeParam(const ParamSpec& spec, const std::optional<StoredParam>& stored, const std::string& store) {
    std::string line = std::string(spec.name) + " = ";
    const auto dword = stored ? DwordOf(*stored) : std::nullopt;
    // A readable value is shown as stored even when out of range; only CheckParams compares it
    // with the limits.
    if (dword) return line + FormatParamValue(spec, *dword) + "  from " + store;
    line += spec.defaultValue ? FormatParamValue(spec, *spec.defaultValue) : std::string("absent");
    line += "  default";
    // Reached with a stored value only if DwordOf refused it, so the line gives the default and
    // then the reason the stored one was passed over.
    if (stored) {
        line += std::string(" (the stored value is ") + TypeName(stored->type) +
                (stored->type == 4 ? " of another size" : "") + ", not a four-byte REG_DWORD";
        if (std::string_view(spec.name) == "PeerAddress") line += ": every station is refused";
        line += ")";
    }
    return line;
}

std::vector<std::string> DescribeParams(const StoredParamLookup& stored, const std::string& store,
                                        bool withWindowsOnly) {
    std::vector<std::string> lines;
    for (const ParamSpec& spec : kParams) {
        // Skipped before the lookup, so stored is not called for entries left out.
        if (spec.windowsOnly && !withWindowsOnly) continue;
        lines.push_back(DescribeParam(spec, stored(spec), store));
    }
    return lines;
}

// Reports at most one problem per value, in the order of the input. The tests run from name to
// type to size to range, and each relies on the ones before it; an empty result means no value
// failed them.
std::vector<std::string> CheckParams(std::span<const StoredParam> values) {
    std::vector<std::string> problems;
    for (const auto& value : values) {
        const ParamSpec* spec = FindParam(value.name);
        if (spec == nullptr) {
            const ParamSpec* nearest = nullptr;
            std::size_t best = 3;  // at most two edits away
            for (const auto& candidate : kParams) {
                const std::size_t d = Distance(value.name, candidate.name);
                // The strict comparison keeps the first of equally near names: "MouseStep5" is one
                // edit from MouseStep0 to MouseStep4, and MouseStep0 is suggested. With nothing
                // closer than three edits no suggestion is added.
                if (d < best) {
                    best = d;
                    nearest = &candidate;
                }
            }
            std::string line = Quoted(value.name) + ": unknown value, the service does not read it";
            if (nearest != nullptr) line += " (did you mean " + Quoted(nearest->name) + "?)";
            problems.push_back(std::move(line));
            continue;
        }
        if (value.type != 4) {
            problems.push_back(Quoted(value.name) + ": " + TypeName(value.type) +
                               ", not REG_DWORD (dword:): " + DefaultText(*spec));
            continue;
        }
        const auto dword = DwordOf(value);
        if (!dword) {
            problems.push_back(Quoted(value.name) + ": a REG_DWORD of " + std::to_string(value.data.size()) +
                               " bytes, not 4: " + DefaultText(*spec));
            continue;
        }
        // Both limits are allowed values: Port accepts 1 and 65535 but reports 0 as out of range
        // 1..65535.
        if (*dword < spec->minimum || *dword > spec->maximum) {
            problems.push_back(Quoted(value.name) + ": " + FormatParamValue(*spec, *dword) + " is out of range " +
                               std::to_string(spec->minimum) + ".." + std::to_string(spec->maximum));
        }
    }
    return problems;
}

}  // namespace zel
