// Reading a .reg file as the Windows registry editor writes it: version 5
// files ("Windows Registry Editor Version 5.00", UTF-16LE with a byte-order
// mark, CR LF) and version 4 files ("REGEDIT4", ANSI). Parsing builds the
// keys and typed values the file describes, in file order (a later section
// adds to or overrides an earlier one, "[-KEY]" and "NAME"=- delete).
//
// A malformed line is reported once with its line number and skipped; when
// it names a value of a readable key, that value is kept without data, as
// REG_NONE (present, never a REG_DWORD). A file without one of the two
// header lines describes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zel::posix {

struct RegValue {
    std::uint32_t type = 0;          // REG_SZ, REG_DWORD, REG_BINARY or hex(N)'s N
    std::vector<std::uint8_t> data;  // as RegQueryValueEx hands it out
    std::string name;                // as the file spells it (set by SetValue)
};

struct RegDiagnostic {
    std::size_t line = 0;  // 1-based; 0 for the file as a whole
    std::string message;
};

// The keys of a file, names compared without regard to ASCII case.
class RegImage {
public:
    // path: "ROOT\\sub\\key" with the root spelled out (HKEY_LOCAL_MACHINE).
    bool HasKey(std::string_view path) const;
    const RegValue* FindValue(std::string_view path, std::string_view name) const;
    // The values of one key, in name order; empty when the key does not exist.
    std::vector<const RegValue*> ValuesOf(std::string_view path) const;

    void CreateKey(std::string_view path);
    void DeleteKey(std::string_view path);  // with its subkeys
    void SetValue(std::string_view path, std::string_view name, RegValue value);
    void DeleteValue(std::string_view path, std::string_view name);
    std::size_t KeyCount() const { return keys_.size(); }
    // Each key that holds values, as the file first spelled it, with its count.
    std::vector<std::pair<std::string, std::size_t>> KeysWithValues() const;

private:
    using Values = std::map<std::string, RegValue>;
    std::map<std::string, Values> keys_;          // by folded path
    std::map<std::string, std::string> spelled_;  // folded path -> the path as first written
};

struct RegParseResult {
    RegImage image;
    std::vector<RegDiagnostic> diagnostics;
    bool recognised = false;  // a header line was found
};

// Decodes the bytes (UTF-16LE after its byte-order mark, else 8-bit text with
// an optional UTF-8 byte-order mark) and parses them.
RegParseResult ParseRegFile(std::span<const std::uint8_t> bytes);

// Case folding used for key paths and value names.
std::string FoldName(std::string_view name);

}  // namespace zel::posix
