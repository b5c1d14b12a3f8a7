/*
 * Fetches 32-bit parameters from one registry key under the local machine, opening and closing
 * that key on each read, so nothing is cached and a changed value is seen by the next call. The
 * plain readers share one helper and fold every failure into "not found", while the probe keeps
 * apart a missing value and one of the wrong shape.
 */
#include "common/Params.h"

namespace zel {

namespace {

// Opens the parameter key with full access, reads one value and closes the
// key again; true when the value is a four-byte REG_DWORD.
bool ReadDword(ISettings& settings, const char* name, std::uint32_t& value) {
    SettingsKey key;
    if (settings.RegOpenKeyEx(kHkeyLocalMachine, kParameterKeyPath, 0, kKeyAllAccess, &key) != kErrorSuccess) {
        return false;
    }
    std::uint8_t buffer[4] = {};
    std::uint32_t size = sizeof buffer;
    std::uint32_t type = kRegNone;
    const bool found = settings.RegQueryValueEx(key, name, &type, buffer, &size) == kErrorSuccess &&
                       type == kRegDword && size == sizeof buffer;
    if (found) {
        // The bytes are stored lowest first: EC 13 00 00 gives 0x13EC, which is 5100. Each is
        // widened before its shift so the top byte cannot reach a sign bit.
        value = static_cast<std::uint32_t>(buffer[0]) | static_cast<std::uint32_t>(buffer[1]) << 8 |
                static_cast<std::uint32_t>(buffer[2]) << 16 | static_cast<std::uint32_t>(buffer[3]) << 24;
    }
    settings.RegCloseKey(key);
    return found;
}

}  // namespace

ParamProbe ProbeParamDword(ISettings& settings, const char* name) {
    ParamProbe probe;
    SettingsKey key;
    if (settings.RegOpenKeyEx(kHkeyLocalMachine, kParameterKeyPath, 0, kKeyAllAccess, &key) != kErrorSuccess) {
        return probe;
    }
    std::uint8_t buffer[4] = {};
    std::uint32_t size = sizeof buffer;
    std::uint32_t type = kRegNone;
    const long result = settings.RegQueryValueEx(key, name, &type, buffer, &size);
    // Closed before the result is judged, so both returns below leave no key open.
    settings.RegCloseKey(key);
    // More data means the value exists but exceeds four bytes, so it goes on to be Unusable; other
    // failures stay Absent.
    if (result != kErrorSuccess && result != kErrorMoreData) return probe;
    probe.type = type;
    probe.size = size;
    if (result == kErrorSuccess && type == kRegDword && size == sizeof buffer) {
        probe.kind = ParamProbe::Kind::Dword;
        probe.value = static_cast<std::uint32_t>(buffer[0]) | static_cast<std::uint32_t>(buffer[1]) << 8 |
                      static_cast<std::uint32_t>(buffer[2]) << 16 | static_cast<std::uint32_t>(buffer[3]) << 24;
    } else {
        probe.kind = ParamProbe::Kind::Unusable;
    }
    return probe;
}

// Meant for Unusable probes only: a good one would read "4 bytes, not 4".
std::string UnusableReason(const ParamProbe& probe) {
    if (probe.type == kRegDword) return "a REG_DWORD of " + std::to_string(probe.size) + " bytes, not 4";
    if (probe.type == kRegNone && probe.size == 0) return "no readable data";
    return "a value of type " + std::to_string(probe.type) + ", not REG_DWORD";
}

std::uint32_t ReadParamDword(ISettings& settings, const char* name, std::uint32_t defaultValue) {
    std::uint32_t value = 0;
    return ReadDword(settings, name, value) ? value : defaultValue;
}

bool QueryParamDword(ISettings& settings, const char* name, std::uint32_t* destination) {
    if (destination == nullptr) return false;
    return ReadDword(settings, name, *destination);
}

std::int32_t ReadServicePort(ISettings& settings) {
    std::uint32_t port = 0;
    // A stored 0 is returned as 0; the default replaces only a failed read.
    return QueryParamDword(settings, "Port", &port) ? static_cast<std::int32_t>(port) : kDefaultPeerPort;
}

}  // namespace zel
