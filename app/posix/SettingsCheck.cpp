#include "SettingsCheck.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/service/PosixSettings.h"
#include "platform/posix/service/RegFile.h"
#include "service/ParamCatalogue.h"
#include "common/Params.h"

namespace zel::posix {

std::vector<std::string> UnreadKeys(const RegImage& image) {
    const std::string read = std::string("HKEY_LOCAL_MACHINE\\") + kParameterKeyPath;
    std::vector<std::string> lines;
    for (const auto& [key, count] : image.KeysWithValues()) {
        if (FoldName(key) == FoldName(read)) continue;
        lines.push_back(std::to_string(count) + (count == 1 ? " value" : " values") + " under [" + key +
                        "] not read: the service reads only [" + read + "]; move them there");
    }
    return lines;
}

std::string SettingsStartRefusal(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    std::string why;
    const std::string wayOut =
        "; name a readable settings file (zelservice --check-settings FILE checks one), or leave --settings out "
        "to start on the defaults";
    if (!ReadSettingsFile(path, bytes, why)) return "--settings " + path + ": cannot be read (" + why + ")" + wayOut;
    const RegParseResult parsed = ParseRegFile(bytes);
    if (!parsed.recognised) {
        const std::string message = parsed.diagnostics.empty() ? "not a registry file" : parsed.diagnostics[0].message;
        return "--settings " + path + ": " + message + wayOut;
    }
    return {};
}

DevicesCheck CheckDevicesFolder(const std::string& dir, bool given) {
    const std::string named = given ? "--devices " + dir : "devices folder " + dir;
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) {
        // It may be made later (a driver's package, tmpfiles): opening is retried.
        return {named + ": " + std::strerror(errno) +
                    "; no pendant driver opens until it is there (the package's tmpfiles entry makes the default one: "
                    "systemd-tmpfiles --create), or name the drivers' folder with --devices",
                false};
    }
    if (!S_ISDIR(info.st_mode)) {
        return {named +
                    ": not a folder; name the folder that holds the pendant drivers' entries (LumCanPnP, NuvRax, "
                    "KbFiltrDev) with --devices",
                true};
    }
    return {};
}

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

    for (const std::string& line : UnreadKeys(parsed.image)) problems.push_back(path + ": " + line);
    std::vector<StoredParam> stored;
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
