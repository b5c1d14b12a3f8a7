// The settings store: a .reg file (RegFile.h), read once when the store is
// made. HKEY_LOCAL_MACHINE is the file's HKEY_LOCAL_MACHINE; values keep the
// type the file gives them, so only a dword: value is a REG_DWORD.
//
// Problems with the file (missing, unreadable, malformed lines) are handed to
// the report sink once, each with the file name and line number.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Settings.h"
#include "platform/posix/HandleTable.h"
#include "platform/posix/service/RegFile.h"

namespace zel::posix {

class PosixSettings final : public ISettings {
public:
    using Report = std::function<void(const std::string& line)>;

    // Reads the file at path; an empty path means no file (every value absent).
    explicit PosixSettings(const std::string& path, const Report& report = {});
    // A store over an image already parsed (tests).
    explicit PosixSettings(RegImage image);
    // Reads the file again (a reload); open keys stay usable. A file that
    // cannot be read, or has a line that does not read, is not taken: the
    // settings in force stay, and the report sink hears why.
    void Reload();

    long RegOpenKeyEx(SettingsKey root, const char* subKey, std::uint32_t options, std::uint32_t access,
                      SettingsKey* key) override;
    long RegQueryValueEx(SettingsKey key, const char* name, std::uint32_t* type, std::uint8_t* data,
                         std::uint32_t* size) override;
    long RegCloseKey(SettingsKey key) override;

    std::size_t OpenKeys() const;

    // The file the store was read from (empty: none), and a value of it as
    // stored ("HKEY_LOCAL_MACHINE\\..." path), for `zelctl settings`.
    const std::string& FilePath() const { return path_; }
    std::optional<RegValue> StoredValue(std::string_view path, std::string_view name) const;

private:
    std::string PathOf(SettingsKey key) const;  // mutex_ held; empty when unknown

    RegImage Load() const;  // the file's image; problems go to the report sink
    // The file's image when all of it reads; else nothing, said to the sink.
    std::optional<RegImage> LoadWhole() const;

    std::string path_;
    Report report_;
    RegImage image_;
    mutable std::mutex mutex_;
    HandleTable<std::string> keys_{0x1000};  // open handle -> full path
};

// The largest settings file read; anything longer is reported and ignored.
inline constexpr std::size_t kMaxSettingsFileBytes = 4 * 1024 * 1024;

// The bytes of a settings file (a regular file of at most
// kMaxSettingsFileBytes), or false with *why saying why there are none.
bool ReadSettingsFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& why);

}  // namespace zel::posix
