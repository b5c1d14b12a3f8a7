#include "platform/posix/service/RegFileEdit.h"

#include <cstdio>

namespace zel::posix {
namespace {

constexpr std::uint32_t kTypeDword = 4;

enum class Encoding { Bytes, Utf8Bom, Utf16Le };

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool StartsFolded(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && FoldName(text.substr(0, prefix.size())) == FoldName(prefix);
}

// UTF-16LE (after the byte-order mark) to UTF-8 and back; false for text
// that is not whole UTF-16 (the parser has reported it then).
bool Utf16ToUtf8(std::span<const std::uint8_t> bytes, std::string& out) {
    if (bytes.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t cp = bytes[i] | static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < bytes.size()) {
            const std::uint32_t low = bytes[i + 2] | static_cast<std::uint32_t>(bytes[i + 3]) << 8;
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            return false;
        }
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
    return true;
}

void AppendUtf16(std::vector<std::uint8_t>& out, std::uint32_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

// The UTF-8 the decoder above made, back to UTF-16LE.
void Utf8ToUtf16(std::string_view text, std::vector<std::uint8_t>& out) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t cp = length == 1 ? lead : length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        }
        i += length;
        if (cp >= 0x10000) {
            AppendUtf16(out, 0xD800 + ((cp - 0x10000) >> 10));
            AppendUtf16(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            AppendUtf16(out, cp);
        }
    }
}

struct Line {
    std::string_view text;  // without its end
    std::string_view end;   // "\r\n", "\n", "\r" or "" (the last line)
};

std::vector<Line> SplitLines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        const std::size_t width = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
        lines.push_back({text.substr(start, i - start), text.substr(i, width)});
        i += width - 1;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back({text.substr(start), {}});
    return lines;
}

// The name of a value line ("NAME"=...), unescaped as the parser reads it.
std::optional<std::string> ValueName(std::string_view line) {
    if (line.empty() || line.front() != '"') return std::nullopt;
    std::string name;
    for (std::size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == '"')) {
            name += line[++i];
        } else if (line[i] == '"') {
            return name;
        } else {
            name += line[i];
        }
    }
    return std::nullopt;
}

// Whether a value line's data goes on over the next lines (a hex list whose
// line ends in a backslash), as the parser joins them.
bool Continues(std::string_view line) {
    const std::size_t equals = line.find("\"=");
    if (equals == std::string_view::npos) return false;
    const std::string_view data = Trim(line.substr(equals + 2));
    return StartsFolded(data, "hex") && !data.empty() && data.back() == '\\';
}

std::string Escaped(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// Where the edit goes, found by reading the lines as the parser does.
struct Place {
    std::optional<std::size_t> first, last;  // the value's own lines (the last ones that count)
    std::optional<std::size_t> example;      // its commented-out line in the key's last section
    std::optional<std::size_t> lastEntry;    // the key's last section: its header or last value's last line
    std::size_t lastNonBlank = 0;            // ... and its last line that is not blank
    bool sectionIsLast = false;              // no other section after it
};

// A comment that shows the value commented out: ;"NAME"=...
bool IsExampleOf(std::string_view comment, const std::string& folded) {
    const std::string_view text = Trim(comment.substr(1));
    auto valueName = ValueName(text);
    if (!valueName || FoldName(*valueName) != folded) return false;
    const std::string_view rest = Trim(text.substr(Escaped(*valueName).size() + 2));
    return !rest.empty() && rest.front() == '=';
}

Place FindPlace(const std::vector<Line>& lines, std::string_view key, std::string_view name) {
    const std::string target = FoldName(key);
    const std::string folded = FoldName(name);
    Place place;
    bool inTarget = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view text = Trim(lines[i].text);
        if (!text.empty() && text.front() == '[') {
            std::string_view path = text.substr(1, text.size() >= 2 ? text.size() - 2 : 0);
            const bool remove = !path.empty() && path.front() == '-';
            if (remove) path.remove_prefix(1);
            const std::string foldedPath = FoldName(path);
            inTarget = !remove && foldedPath == target;
            // Deleting the key or one above it voids what went before.
            if (remove && (foldedPath == target || (target.size() > foldedPath.size() &&
                                                    target.compare(0, foldedPath.size(), foldedPath) == 0 &&
                                                    target[foldedPath.size()] == '\\'))) {
                place = Place{};
            }
            if (inTarget) {
                place.example.reset();
                place.lastEntry = i;
                place.lastNonBlank = i;
            }
            place.sectionIsLast = inTarget;
            continue;
        }
        if (!inTarget) continue;
        std::size_t end = i;
        if (!text.empty() && text.front() == '"') {
            while (Continues(Trim(lines[end].text)) && end + 1 < lines.size()) ++end;
            if (auto valueName = ValueName(text); valueName && FoldName(*valueName) == folded) {
                place.first = i;
                place.last = end;
            }
            place.lastEntry = end;
        } else if (!text.empty() && text.front() == ';' && IsExampleOf(text, folded)) {
            place.example = i;
        }
        if (!Trim(lines[end].text).empty()) place.lastNonBlank = end;
        i = end;
    }
    return place;
}

// Each key's values as a comparable list: what an edit must leave alone.
std::vector<std::string> Summary(const RegImage& image, std::string_view key, std::string_view skip) {
    std::vector<std::string> items;
    for (const auto& [path, count] : image.KeysWithValues()) {
        for (const RegValue* value : image.ValuesOf(path)) {
            if (FoldName(path) == FoldName(key) && FoldName(value->name) == FoldName(skip)) continue;
            std::string item = FoldName(path) + "\n" + FoldName(value->name) + "\n" + std::to_string(value->type) + ":";
            item.append(value->data.begin(), value->data.end());
            items.push_back(std::move(item));
        }
    }
    return items;
}

std::string FirstProblem(const RegParseResult& parsed) {
    if (parsed.diagnostics.empty()) return "not a registry file";
    const RegDiagnostic& first = parsed.diagnostics.front();
    return (first.line != 0 ? "line " + std::to_string(first.line) + ": " : std::string()) + first.message;
}

}  // namespace

std::optional<RegFileEdit> SetRegDword(std::span<const std::uint8_t> file, std::string_view key, std::string_view name,
                                       std::uint32_t value, std::string* error) {
    const RegParseResult parsed = ParseRegFile(file);
    if (!parsed.recognised || !parsed.diagnostics.empty()) {
        *error = FirstProblem(parsed);
        return std::nullopt;
    }

    Encoding encoding = Encoding::Bytes;
    std::string text;
    if (file.size() >= 2 && file[0] == 0xFF && file[1] == 0xFE) {
        encoding = Encoding::Utf16Le;
        if (!Utf16ToUtf8(file.subspan(2), text)) {
            *error = "the file is not whole UTF-16 text";
            return std::nullopt;
        }
    } else if (file.size() >= 3 && file[0] == 0xEF && file[1] == 0xBB && file[2] == 0xBF) {
        encoding = Encoding::Utf8Bom;
        text.assign(file.begin() + 3, file.end());
    } else {
        text.assign(file.begin(), file.end());
    }

    const std::vector<Line> lines = SplitLines(text);
    const std::string_view lineEnd = !lines.empty() && !lines.front().end.empty() ? lines.front().end : "\n";
    char data[16];
    std::snprintf(data, sizeof data, "dword:%08x", unsigned{value});
    const std::string valueLine = "\"" + Escaped(name) + "\"=" + data;

    const Place place = FindPlace(lines, key, name);
    std::string edited;
    const auto appendLines = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            edited += lines[i].text;
            edited += lines[i].end;
        }
    };
    if (place.first) {
        const std::string_view original = lines[*place.first].text;
        const std::string_view indent = original.substr(0, original.find_first_not_of(" \t"));
        appendLines(0, *place.first);
        edited += indent;
        edited += valueLine;
        edited += lines[*place.last].end;
        appendLines(*place.last + 1, lines.size());
    } else if (place.lastEntry) {
        // After the example line, else at the end of the section: of the
        // file's last, or after its last value when another section follows.
        const std::size_t after = place.example         ? *place.example
                                  : place.sectionIsLast ? place.lastNonBlank
                                                        : *place.lastEntry;
        appendLines(0, after + 1);
        if (lines[after].end.empty()) edited += lineEnd;
        edited += valueLine;
        edited += lineEnd;
        appendLines(after + 1, lines.size());
    } else {
        edited = text;
        if (!edited.empty() && edited.back() != '\n' && edited.back() != '\r') edited += lineEnd;
        edited += lineEnd;
        edited += "[" + std::string(key) + "]";
        edited += lineEnd;
        edited += valueLine;
        edited += lineEnd;
    }

    RegFileEdit result;
    switch (encoding) {
        case Encoding::Utf16Le:
            result.bytes = {0xFF, 0xFE};
            Utf8ToUtf16(edited, result.bytes);
            break;
        case Encoding::Utf8Bom:
            result.bytes = {0xEF, 0xBB, 0xBF};
            result.bytes.insert(result.bytes.end(), edited.begin(), edited.end());
            break;
        case Encoding::Bytes:
            result.bytes.assign(edited.begin(), edited.end());
            break;
    }

    // The new file must read as the old one with just this value set.
    const RegParseResult check = ParseRegFile(result.bytes);
    const RegValue* written = check.image.FindValue(key, name);
    const bool same = Summary(check.image, key, name) == Summary(parsed.image, key, name);
    if (!check.recognised || !check.diagnostics.empty() || written == nullptr || written->type != kTypeDword ||
        written->data !=
            std::vector<std::uint8_t>{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)} ||
        !same) {
        *error = "the file's layout cannot be edited safely; set the value by hand";
        return std::nullopt;
    }
    if (const RegValue* old = parsed.image.FindValue(key, name)) result.before = *old;
    return result;
}

std::vector<std::uint8_t> NewRegFile(std::string_view key, std::string_view name, std::uint32_t value) {
    const std::string start = "Windows Registry Editor Version 5.00\n\n[" + std::string(key) + "]\n";
    std::string error;
    auto edit = SetRegDword(std::span(reinterpret_cast<const std::uint8_t*>(start.data()), start.size()), key, name,
                            value, &error);
    return edit ? edit->bytes : std::vector<std::uint8_t>(start.begin(), start.end());
}

}  // namespace zel::posix
