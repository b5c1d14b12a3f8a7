/*
 * Turns a settings file, or the settings in force, into lines of text for a person to read.
 * Checking runs in stages: read the bytes, parse them, then hold the values of the service's one
 * key against the parameter catalogue; a failed read or an unrecognised file ends it early.
 * Describing runs the other way, with DescribeParams asking for values through a callback.
 */
#include "SettingsCheck.h"

#include "platform/posix/service/PosixSettings.h"
#include "platform/posix/service/RegFile.h"
#include "service/ParamCatalogue.h"
#include "common/Params.h"

namespace zel::posix {

std::vector<std::string> CheckSettingsFile(const std::string& path) {
    std::vector<std::string> problems;
    std::vector<std::uint8_t> bytes;
    std::string why;
    if (!ReadSettingsFile(path, bytes, why)) {
        problems.push_back(path + ": cannot be read (" + why + ")");
        return problems;
    }
    const RegParseResult parsed = ParseRegFile(bytes);
    for (const auto& diagnostic : parsed.diagnostics) {
        problems.push_back(path + (diagnostic.line != 0 ? ":" + std::to_string(diagnostic.line) : std::string()) +
                           ": " + diagnostic.message);
    }
    if (!parsed.recognised) return problems;

    std::vector<StoredParam> stored;
    // Only values under this key go to CheckParams; those under other keys are not examined here.
    for (const RegValue* value : parsed.image.ValuesOf(std::string("HKEY_LOCAL_MACHINE\\") + kParameterKeyPath)) {
        stored.push_back({value->name, value->type, value->data});
    }
    for (auto& line : CheckParams(stored)) problems.push_back(path + ": " + line);
    return problems;
}

std::string DescribeSettings(const PosixSettings& settings) {
    const std::string key = std::string("HKEY_LOCAL_MACHINE\\") + kParameterKeyPath;
    const std::string store = settings.FilePath().empty() ? std::string("(no settings file)") : settings.FilePath();
    const auto lookup = [&](const ParamSpec& spec) -> std::optional<StoredParam> {
        auto value = settings.StoredValue(key, spec.name);
        if (!value) return std::nullopt;
        return StoredParam{value->name, value->type, value->data};
    };
    std::string lines;
    for (const std::string& line : DescribeParams(lookup, store, false)) lines += "setting " + line + "\n";
    return lines;
}

}  // namespace zel::posix
