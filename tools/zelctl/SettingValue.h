// `zelctl set NAME VALUE`: the name looked up and the value read and checked
// with the service's own catalogue, on every platform. The store it goes to
// (the settings file, the registry) is the platform tool's part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/ParamCatalogue.h"

namespace zel::zelctl {

struct SettingAssignment {
    const ParamSpec* spec = nullptr;
    std::uint32_t value = 0;
};

// NAME in any case; VALUE a decimal number, 0x hexadecimal, or for the
// address values a dotted IPv4 address ("192.168.0.7"), and for PeerMask
// also a prefix length ("/24"). Nullopt with *error set to one line that
// says what is wrong and what is taken: an unknown name (with the likely
// intended one), a value that does not read, or one out of the range the
// settings check holds it to.
std::optional<SettingAssignment> ParseSettingAssignment(std::string_view name, std::string_view value,
                                                        std::string* error);

// What a set did, for the tool to print: "Port: 5100 (0x000013ec) -> 6000
// (0x00001770) in STORE", or "... was not set (default ...)" before.
std::string DescribeSettingChange(const SettingAssignment& assignment, const std::optional<std::uint32_t>& before,
                                  const std::string& store);

}  // namespace zel::zelctl
