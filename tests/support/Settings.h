// Settings files for the daemon: the registry editor's text format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel::test {

using DwordValues = std::vector<std::pair<std::string, std::uint32_t>>;

// "Windows Registry Editor Version 5.00", an empty line, the service's
// parameter key, then "NAME"=dword:XXXXXXXX for each value in order; every
// line ended with `lineEnd`.
std::string ParameterSettings(const DwordValues& values, std::string_view lineEnd = "\r\n");
// The same with "Port" first, then the other values.
std::string ParameterSettingsWithPort(std::uint32_t port, const DwordValues& values = {},
                                      std::string_view lineEnd = "\r\n");

// UTF-16LE with a byte-order mark, as the registry editor writes version 5
// files; the text is ASCII or UTF-8.
std::string Utf16LeWithBom(std::string_view text);

}  // namespace zel::test
