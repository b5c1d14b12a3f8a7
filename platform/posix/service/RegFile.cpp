#include "platform/posix/service/RegFile.h"

#include <array>
#include <optional>

namespace zel::posix {
namespace {

constexpr std::string_view kHeaderVersion5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeaderVersion4 = "REGEDIT4";
constexpr std::uint32_t kTypeNone = 0;
constexpr std::uint32_t kTypeSz = 1;
constexpr std::uint32_t kTypeBinary = 3;
constexpr std::uint32_t kTypeDword = 4;

// Root names accepted in a key line, in any ASCII case. Only these full spellings match, so a
// section under "HKLM" is reported and skipped.
constexpr std::array<std::string_view, 6> kRootNames = {
    "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER",   "HKEY_CLASSES_ROOT",
    "HKEY_USERS",         "HKEY_CURRENT_CONFIG", "HKEY_DYN_DATA",
};

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool EqualFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Upper(a[i]) != Upper(b[i])) return false;
    }
    return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// At most `limit` characters of text for a message: control bytes and bytes
// above ASCII as '?', "..." when cut.
std::string Printable(std::string_view text, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    if (text.size() > limit) out += "...";
    return out;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes 1 to 8 digits, so the shifts cannot push a digit out of the 32 bits. There is no room for
// a sign, a prefix or blanks: "1f" gives 31, while " 1f" and "0x1f" give nothing.
std::optional<std::uint32_t> ParseHex32(std::string_view digits) {
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        const int d = HexDigit(c);
        if (d < 0) return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(d);
    }
    return value;
}

// The lead byte carries the top bits and each following byte six more. U+00E9 takes the two-byte
// branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-16LE (after the byte-order mark) to UTF-8; unpaired surrogates become '?'.
std::string DecodeUtf16Le(std::span<const std::uint8_t> bytes, std::vector<RegDiagnostic>& diagnostics) {
    if (bytes.size() % 2 != 0) {
        diagnostics.push_back({0, "the file ends in the middle of a UTF-16 character; the odd byte is ignored"});
    }
    std::string out;
    out.reserve(bytes.size() / 2);
    const std::size_t units = bytes.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t unit = bytes[2 * i] | static_cast<std::uint32_t>(bytes[2 * i + 1]) << 8;
        // The i + 1 < units test keeps the look-ahead inside the span when a high surrogate is the
        // last unit.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            const std::uint32_t next = bytes[2 * i + 2] | static_cast<std::uint32_t>(bytes[2 * i + 3]) << 8;
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. The extra ++i steps over the low half, which would otherwise come out
                // as '?'.
                AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        // Only this unit is replaced. If a high surrogate is followed by something else, that next
        // unit is decoded in its own turn.
        if (unit >= 0xD800 && unit <= 0xDFFF) unit = '?';
        AppendUtf8(out, unit);
    }
    return out;
}

// CR LF, a lone CR and a lone LF each end one line. Empty lines are kept so that indexes still
// match line numbers in the file; a line break at the very end adds no further line.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            lines.push_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// A quoted string from text[0] == '"'; the escapes are \\ and \".
// On success *rest is what follows the closing quote.
std::optional<std::string> ParseQuoted(std::string_view text, std::string_view* rest) {
    std::string out;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        // A backslash before any other character is kept as it is, so "C:\temp" survives with its
        // single backslash.
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
            out += text[++i];
        } else if (c == '"') {
            *rest = text.substr(i + 1);
            return out;
        } else {
            out += c;
        }
    }
    return std::nullopt;
}

// Walks the lines once, with index_ as the shared cursor: Run advances it, Value moves it further
// over continuation lines, and Report derives the line number from it. Section sets state_ and
// section_, which decide where the following values go. Results are written straight into the
// caller's RegParseResult, which must outlive the parser.
class Parser {
public:
    Parser(std::vector<std::string_view> lines, RegParseResult& result) : lines_(std::move(lines)), result_(result) {}

    void Run() {
        for (index_ = 1; index_ < lines_.size(); ++index_) {
            const std::string_view line = Trim(lines_[index_]);
            if (line.empty() || line.front() == ';') continue;
            if (line.front() == '[') {
                Section(line);
            } else if (line.front() == '"' || line.front() == '@') {
                Value(line);
            } else {
                Report("neither a [key] line, a value line nor a comment");
            }
        }
    }

private:
    // None means no key line has been seen yet, and a value there is reported. Skipped means the
    // key line was bad or deleted its key, so its well-formed values are dropped without a further
    // report.
    enum class SectionState { None, Valid, Skipped };

    void Report(std::string message) { result_.diagnostics.push_back({index_ + 1, std::move(message)}); }

    // A value named in its key whose data cannot be read: reported, and kept
    // as present without data (REG_NONE), so that it counts as absent for
    // every reader while a setting that must not fail open sees it was meant.
    void Unusable(const std::string& name, std::string message) {
        Report(std::move(message));
        result_.image.SetValue(section_, name, RegValue{kTypeNone, {}, {}});
    }

    void Section(std::string_view line) {
        // Set before any check, so that every early return below leaves the section skipped and
        // its values cannot land in the previous key.
        state_ = SectionState::Skipped;
        if (line.back() != ']') return Report("a key line must end with ']'");
        std::string_view path = line.substr(1, line.size() - 2);
        const bool remove = !path.empty() && path.front() == '-';
        if (remove) path.remove_prefix(1);
        const std::size_t slash = path.find('\\');
        const std::string_view root = path.substr(0, slash);
        bool known = false;
        for (auto name : kRootNames) known = known || EqualFolded(name, root);
        if (!known) return Report("unknown root key \"" + std::string(root) + "\"; the key's values are skipped");
        // path is not empty here, because its root matched a known name, so back() is valid. Both
        // "ROOT\\\\A" with a doubled separator and a path ending in a separator are refused.
        if (path.find("\\\\") != std::string_view::npos || path.back() == '\\') {
            return Report("empty key name in \"" + std::string(path) + "\"; the key's values are skipped");
        }
        if (remove) {
            result_.image.DeleteKey(path);  // values listed under a deleted key are ignored
            return;
        }
        // Creates the key even if no value follows, so that an empty section still counts as an
        // existing key.
        result_.image.CreateKey(path);
        section_ = std::string(path);
        state_ = SectionState::Valid;
    }

    void Value(std::string_view line) {
        std::string name;
        std::string_view rest;
        if (line.front() == '@') {
            // '@' stands for the key's default value, which is stored under the empty name.
            rest = line.substr(1);
        } else {
            auto quoted = ParseQuoted(line, &rest);
            if (!quoted) return Report("the value name has no closing quote");
            name = std::move(*quoted);
        }
        rest = Trim(rest);
        if (rest.empty() || rest.front() != '=') return Report("value \"" + name + "\": '=' expected after the name");
        rest = Trim(rest.substr(1));

        // Hex lists may go on over lines that end in a backslash.
        std::string joined;
        // Joining happens before the section state is looked at. In a skipped section the
        // continuation lines must be consumed too, or Run would report each of them as an unknown
        // line.
        if (rest.size() >= 3 && EqualFolded(rest.substr(0, 3), "hex")) {
            joined = std::string(rest);
            while (!joined.empty() && joined.back() == '\\' && index_ + 1 < lines_.size()) {
                // The backslash is dropped and the next line added without its indent: "hex:01,\"
                // followed by "  02" becomes "hex:01,02". A backslash on the last line of the file
                // stays and makes the data malformed.
                joined.pop_back();
                joined += Trim(lines_[++index_]);
            }
            // rest now views joined, which is therefore declared outside this block and lives to
            // the end of the function.
            rest = joined;
        }

        if (state_ == SectionState::None) return Report("value \"" + name + "\" stands before any [key] line");
        if (state_ == SectionState::Skipped) return;

        if (rest == "-") return result_.image.DeleteValue(section_, name);
        RegValue value;
        if (!rest.empty() && rest.front() == '"') {
            std::string_view after;
            auto text = ParseQuoted(rest, &after);
            // Anything but blanks after the closing quote makes the value unusable, a trailing
            // comment included.
            if (!text || !Trim(after).empty()) {
                return Unusable(name, "value \"" + name + "\": a string must be one quoted text");
            }
            value.type = kTypeSz;
            value.data.assign(text->begin(), text->end());
            // The stored data includes the terminating zero, so "ab" takes 3 bytes and "" takes 1.
            value.data.push_back(0);
        } else if (rest.size() >= 6 && EqualFolded(rest.substr(0, 6), "dword:")) {
            auto number = ParseHex32(rest.substr(6));
            if (!number) return Unusable(name, "value \"" + name + "\": dword: needs 1 to 8 hexadecimal digits");
            value.type = kTypeDword;
            // Stores the low byte first, whatever the host's byte order: dword:0000000a becomes 0a
            // 00 00 00.
            for (int shift = 0; shift < 32; shift += 8)
                value.data.push_back(static_cast<std::uint8_t>(*number >> shift));
        } else if (!ParseHexValue(rest, value)) {
            return Unusable(
                name, "value \"" + name + "\": unknown or malformed data \"" + std::string(rest.substr(0, 40)) + "\"");
        }
        result_.image.SetValue(section_, name, std::move(value));
    }

    // hex:aa,bb,... (REG_BINARY) or hex(N):aa,bb,... (type N).
    static bool ParseHexValue(std::string_view text, RegValue& value) {
        // At least four characters are required, so front() is valid after "hex" is removed.
        if (text.size() < 4 || !EqualFolded(text.substr(0, 3), "hex")) return false;
        text.remove_prefix(3);
        value.type = kTypeBinary;
        if (text.front() == '(') {
            const std::size_t close = text.find(')');
            if (close == std::string_view::npos) return false;
            auto type = ParseHex32(text.substr(1, close - 1));
            if (!type) return false;
            value.type = *type;
            text.remove_prefix(close + 1);
        }
        if (text.empty() || text.front() != ':') return false;
        text.remove_prefix(1);
        // An empty list and a trailing comma are accepted, but an empty item between commas is
        // not: "hex:" gives no bytes, "hex:1,ff," gives 01 ff, and "hex:1,,ff" fails. After a
        // failure value may be partly filled; the caller then stores a fresh one instead.
        while (!Trim(text).empty()) {
            const std::size_t comma = text.find(',');
            const std::string_view item = Trim(text.substr(0, comma));
            if (item.empty() || item.size() > 2) return false;
            auto byte = ParseHex32(item);
            if (!byte) return false;
            value.data.push_back(static_cast<std::uint8_t>(*byte));
            if (comma == std::string_view::npos) break;
            text.remove_prefix(comma + 1);
        }
        return true;
    }

    std::vector<std::string_view> lines_;
    RegParseResult& result_;
    std::size_t index_ = 0;
    SectionState state_ = SectionState::None;
    // Path of the current key as the file spells it; meaningful only while state_ is Valid.
    std::string section_;
};

}  // namespace

std::string FoldName(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) c = Upper(c);
    return folded;
}

bool RegImage::HasKey(std::string_view path) const {
    const std::string folded = FoldName(path);
    auto it = keys_.lower_bound(folded);
    if (it == keys_.end()) return false;
    if (it->first == folded) return true;
    // A key exists also when only a subkey was written.
    return it->first.size() > folded.size() && it->first.compare(0, folded.size(), folded) == 0 &&
           it->first[folded.size()] == '\\';
}

// The pointer refers into the image and holds only until that value is removed or the image is
// replaced, so callers that share an image must keep their lock while using it.
const RegValue* RegImage::FindValue(std::string_view path, std::string_view name) const {
    auto key = keys_.find(FoldName(path));
    if (key == keys_.end()) return nullptr;
    auto value = key->second.find(FoldName(name));
    return value == key->second.end() ? nullptr : &value->second;
}

std::vector<const RegValue*> RegImage::ValuesOf(std::string_view path) const {
    std::vector<const RegValue*> values;
    auto key = keys_.find(FoldName(path));
    if (key == keys_.end()) return values;
    for (const auto& entry : key->second) values.push_back(&entry.second);
    return values;
}

void RegImage::CreateKey(std::string_view path) {
    const std::string folded = FoldName(path);
    keys_.try_emplace(folded);
    spelled_.try_emplace(folded, path);
}

std::vector<std::pair<std::string, std::size_t>> RegImage::KeysWithValues() const {
    std::vector<std::pair<std::string, std::size_t>> keys;
    for (const auto& [folded, values] : keys_) {
        if (values.empty()) continue;
        const auto spelling = spelled_.find(folded);
        keys.emplace_back(spelling != spelled_.end() ? spelling->second : folded, values.size());
    }
    return keys;
}

void RegImage::DeleteKey(std::string_view path) {
    const std::string folded = FoldName(path);
    const std::string below = folded + '\\';
    const auto gone = [&](const auto& entry) { return entry.first == folded || entry.first.starts_with(below); };
    std::erase_if(keys_, gone);
    std::erase_if(spelled_, gone);
}

void RegImage::SetValue(std::string_view path, std::string_view name, RegValue value) {
    value.name = std::string(name);
    const std::string folded = FoldName(path);
    spelled_.try_emplace(folded, path);
    keys_[folded][FoldName(name)] = std::move(value);
}

void RegImage::DeleteValue(std::string_view path, std::string_view name) {
    auto key = keys_.find(FoldName(path));
    if (key != keys_.end()) key->second.erase(FoldName(name));
}

RegParseResult ParseRegFile(std::span<const std::uint8_t> bytes) {
    RegParseResult result;
    std::string text;
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        text = DecodeUtf16Le(bytes.subspan(2), result.diagnostics);
    } else if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
        result.diagnostics.push_back({0, "UTF-16 big-endian is not a registry editor format; nothing is read"});
        return result;
    } else {
        std::size_t skip = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
        text.assign(reinterpret_cast<const char*>(bytes.data()) + skip, bytes.size() - skip);
    }
    std::vector<std::string_view> lines = SplitLines(text);
    const std::string_view header = lines.empty() ? std::string_view() : Trim(lines.front());
    if (header != kHeaderVersion5 && header != kHeaderVersion4) {
        result.diagnostics.push_back({1, "not a registry file: the first line is \"" + Printable(header, 40) +
                                             "\", not \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\" "
                                             "(save it as the registry editor exports it); nothing is read"});
        return result;
    }
    result.recognised = true;
    Parser(std::move(lines), result).Run();
    return result;
}

}  // namespace zel::posix
