// Setting one dword value in a .reg file's text, the way a careful hand edit
// would: every other line (comments, blank lines, order, spelling, line
// ends, the file's encoding) stays as it was. The value's line is replaced
// in place; a value not there yet goes after its commented-out example line
// (";"NAME"=...") when the key has one, else at the end of the key's last
// section; a key not there yet gets a section at the end of the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/service/RegFile.h"

namespace zel::posix {

struct RegFileEdit {
    std::vector<std::uint8_t> bytes;  // the whole new file
    std::optional<RegValue> before;   // the value as the file held it
};

// key: "HKEY_LOCAL_MACHINE\\..." as in RegImage. A file that is not a
// registry file, or has a line that does not read, is not edited: nullopt
// with *error saying which line ("line 5: ..."), since the service would not
// take the file at a reload either.
std::optional<RegFileEdit> SetRegDword(std::span<const std::uint8_t> file, std::string_view key, std::string_view name,
                                       std::uint32_t value, std::string* error);

// A new file as the registry editor starts one (its header line, a blank
// line, the key's line) holding the one value; LF line ends, ASCII.
std::vector<std::uint8_t> NewRegFile(std::string_view key, std::string_view name, std::uint32_t value);

}  // namespace zel::posix
