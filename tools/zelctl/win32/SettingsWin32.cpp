/*
 * Reads the service's parameter key into a list of raw values, then either describes the settings
 * or checks them against the parameter catalogue. Both commands share one reader and only read the
 * registry. A key that does not exist counts as an empty list, while a key that cannot be read
 * ends the command with an error.
 */
#include "tools/zelctl/win32/SettingsWin32.h"

#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "service/ParamCatalogue.h"
#include "common/Params.h"
#include "tools/zelctl/ZelctlCommands.h"

namespace zel::zelctl {
namespace {

const std::string kStoreName = std::string("HKLM\\") + kParameterKeyPath;

// Every value of the parameter key; nullopt (with the error) when the key
// cannot be opened, an empty list when it does not exist.
std::optional<std::vector<StoredParam>> ReadParameterKey(LONG* error) {
    std::vector<StoredParam> values;
    HKEY key = nullptr;
    *error = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParameterKeyPath, 0, KEY_READ, &key);
    // The error stays set here although the list is valid, so callers must test the optional and
    // not the error.
    if (*error == ERROR_FILE_NOT_FOUND) return values;
    if (*error != ERROR_SUCCESS) return std::nullopt;
    for (DWORD index = 0;; ++index) {
        char name[256];
        // RegEnumValueA takes the buffer size here and returns the length used, so both sizes must
        // be set anew for each value.
        DWORD nameSize = sizeof name;
        DWORD type = 0;
        BYTE data[64];
        DWORD dataSize = sizeof data;
        const LONG got = RegEnumValueA(key, index, name, &nameSize, nullptr, &type, data, &dataSize);
        if (got == ERROR_NO_MORE_ITEMS) break;
        StoredParam value{std::string(name, nameSize), type, {}};
        if (got == ERROR_SUCCESS) {
            value.data.assign(data, data + dataSize);
        } else if (got == ERROR_MORE_DATA) {
            value.data.resize(dataSize);  // only its size matters: no value of ours is this long
        } else {
            *error = got;
            RegCloseKey(key);
            return std::nullopt;
        }
        values.push_back(std::move(value));
    }
    RegCloseKey(key);
    return values;
}

}  // namespace

int ShowRegistrySettings() {
    LONG error = 0;
    const auto stored = ReadParameterKey(&error);
    if (!stored) return Fail(ErrorMessage("cannot read " + kStoreName, static_cast<std::uint32_t>(error), ""));
    const auto lookup = [&](const ParamSpec& spec) -> std::optional<StoredParam> {
        std::optional<StoredParam> value;
        for (const auto& candidate : *stored) {
            // Compares addresses: spec must be the catalogue's own entry, not a copy. If several
            // stored names lead to the same entry, the last one enumerated wins.
            if (FindParam(candidate.name) == &spec) value = candidate;
        }
        return value;
    };
    for (const std::string& line : DescribeParams(lookup, "the registry", true)) std::printf("%s\n", line.c_str());
    return kExitOk;
}

int CheckRegistrySettings() {
    LONG error = 0;
    const auto stored = ReadParameterKey(&error);
    if (!stored) return Fail(ErrorMessage("cannot read " + kStoreName, static_cast<std::uint32_t>(error), ""));
    const auto problems = CheckParams(*stored);
    for (const auto& line : problems) std::printf("%s: %s\n", kStoreName.c_str(), line.c_str());
    if (problems.empty()) std::printf("%s: no problems found\n", kStoreName.c_str());
    // One problem is enough for the failure code, so a script can rely on the exit code without
    // reading the lines.
    return problems.empty() ? kExitOk : kExitFailed;
}

}  // namespace zel::zelctl
