// Every value the service reads from its parameter key, with its default and
// the range it makes sense in: the one list behind `zelctl settings` and the
// settings checks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

struct ParamSpec {
    const char* name;
    std::optional<std::uint32_t> defaultValue;  // none: absent means "off"
    std::uint32_t minimum;
    std::uint32_t maximum;
    const char* meaning;
    bool windowsOnly = false;
};

std::span<const ParamSpec> KnownParams();
// The entry of a name, compared without regard to ASCII case as the registry does.
const ParamSpec* FindParam(std::string_view name);

// A stored value of the parameter key, as the registry or a .reg file holds it.
struct StoredParam {
    std::string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

// What is wrong with the stored values: unknown names (with the likely
// intended one), values of a type other than REG_DWORD or not four bytes,
// and values out of range. One line each, empty when all is well.
std::vector<std::string> CheckParams(std::span<const StoredParam> values);

// The value as the settings readers see it: a four-byte REG_DWORD, else none.
std::optional<std::uint32_t> DwordOf(const StoredParam& value);

// The line `zelctl settings` shows for one value: its name, the value in
// force and where it comes from. `stored` is what the store holds (nullopt:
// nothing); `store` names the store ("/etc/zelservice/zelservice.reg").
std::string DescribeParam(const ParamSpec& spec, const std::optional<StoredParam>& stored, const std::string& store);

// The lines of every known value in catalogue order, each looked up with
// `stored`; the Windows-only values only where `withWindowsOnly`.
using StoredParamLookup = std::function<std::optional<StoredParam>(const ParamSpec& spec)>;
std::vector<std::string> DescribeParams(const StoredParamLookup& stored, const std::string& store,
                                        bool withWindowsOnly);

// "12345 (0x00003039)", or a dotted IPv4 form for the address values.
std::string FormatParamValue(const ParamSpec& spec, std::uint32_t value);

}  // namespace zel
