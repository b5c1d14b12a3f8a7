#include "platform/posix/service/PosixSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/posix/UniqueFd.h"

namespace zel::posix {
namespace {

constexpr long kErrorInvalidParameter = 87;
constexpr const char* kLocalMachine = "HKEY_LOCAL_MACHINE";

const char* FileTypeName(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "of another kind";
}

}  // namespace

bool ReadSettingsFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& why) {
    // O_NONBLOCK: opening a FIFO (or a device) waits for nobody; the type
    // is checked on the open file before anything is read from it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        why = std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (fstat(fd.Get(), &info) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        why = std::string("not a regular file but ") + FileTypeName(info.st_mode);
        return false;
    }
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd.Get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            why = std::strerror(errno);
            return false;
        }
        if (got == 0) return true;
        if (bytes.size() + static_cast<std::size_t>(got) > kMaxSettingsFileBytes) {
            why = "larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes";
            return false;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
}

PosixSettings::PosixSettings(const std::string& path, const Report& report) : path_(path), report_(report) {
    image_ = Load();
}

void PosixSettings::Reload() {
    std::optional<RegImage> image = LoadWhole();
    if (!image) return;  // the settings in force stay, and the report said why
    {
        std::lock_guard lock(mutex_);
        image_ = std::move(*image);
    }
    if (report_ && !path_.empty()) report_("settings reloaded from " + path_);
}

std::optional<RegImage> PosixSettings::LoadWhole() const {
    if (path_.empty()) return RegImage{};
    auto refuse = [&](const std::string& why) {
        if (report_)
            report_("settings file " + path_ + " not taken at reload: " + why + "; the settings in force stay");
        return std::nullopt;
    };
    std::vector<std::uint8_t> bytes;
    std::string why;
    if (!ReadSettingsFile(path_, bytes, why)) return refuse("it cannot be read (" + why + ")");
    // A file caught in the middle of a rewrite, or with any line that does
    // not read, would put defaults (an open port, no filter) for what it
    // lacks: it is refused whole.
    RegParseResult parsed = ParseRegFile(bytes);
    if (!parsed.diagnostics.empty()) {
        const RegDiagnostic& first = parsed.diagnostics.front();
        return refuse((first.line == 0 ? std::string() : "line " + std::to_string(first.line) + ": ") + first.message);
    }
    return std::move(parsed.image);
}

RegImage PosixSettings::Load() const {
    const std::string& path = path_;
    if (path.empty()) return {};
    auto say = [&](const std::string& line) {
        if (report_) report_(line);
    };
    std::vector<std::uint8_t> bytes;
    std::string why;
    if (!ReadSettingsFile(path, bytes, why)) {
        say("settings file " + path + " cannot be read (" + why +
            "): every setting takes its default (zelctl settings lists them)");
        return {};
    }
    RegParseResult parsed = ParseRegFile(bytes);
    for (const auto& diagnostic : parsed.diagnostics) {
        if (!parsed.recognised) {
            // Nothing of the file is read: no line is skipped on its own.
            say("settings file " + path + (diagnostic.line != 0 ? ":" + std::to_string(diagnostic.line) : "") + ": " +
                diagnostic.message + ": every setting takes its default");
        } else if (diagnostic.line == 0) {
            say("settings file " + path + ": " + diagnostic.message);
        } else {
            say("settings file " + path + ":" + std::to_string(diagnostic.line) + ": " + diagnostic.message +
                "; line skipped");
        }
    }
    return std::move(parsed.image);
}

PosixSettings::PosixSettings(RegImage image) : image_(std::move(image)) {}

std::string PosixSettings::PathOf(SettingsKey key) const {
    if (key == kHkeyLocalMachine) return kLocalMachine;
    const std::string* found = keys_.Find(key.value);
    return found == nullptr ? std::string() : *found;
}

// A null or empty subKey opens a second handle to the root key itself. Each success adds a table
// entry that stays until RegCloseKey.
long PosixSettings::RegOpenKeyEx(SettingsKey root, const char* subKey, std::uint32_t, std::uint32_t, SettingsKey* key) {
    if (key == nullptr) return kErrorInvalidParameter;
    std::lock_guard lock(mutex_);
    std::string path = PathOf(root);
    if (path.empty()) return kErrorInvalidHandle;
    if (subKey != nullptr && *subKey != '\0') {
        if (*subKey == '\\') return kErrorFileNotFound;  // as the registry: no leading separator
        path += '\\';
        path += subKey;
    }
    if (!image_.HasKey(path)) return kErrorFileNotFound;
    *key = SettingsKey(keys_.Add(std::move(path)));
    return kErrorSuccess;
}

long PosixSettings::RegQueryValueEx(SettingsKey key, const char* name, std::uint32_t* type, std::uint8_t* data,
                                    std::uint32_t* size) {
    std::lock_guard lock(mutex_);
    const std::string path = PathOf(key);
    if (path.empty()) return kErrorInvalidHandle;
    if (data != nullptr && size == nullptr) return kErrorInvalidParameter;
    const RegValue* value = image_.FindValue(path, name == nullptr ? "" : name);
    if (value == nullptr) return kErrorFileNotFound;
    if (type != nullptr) *type = value->type;
    const auto needed = static_cast<std::uint32_t>(value->data.size());
    if (size == nullptr) return kErrorSuccess;
    // With a buffer that is too small nothing is copied, but the type is already set. A dword
    // asked for with *size 2 returns kErrorMoreData and sets *size to 4.
    if (data != nullptr && *size < needed) {
        *size = needed;
        return kErrorMoreData;
    }
    if (data != nullptr && needed > 0) std::memcpy(data, value->data.data(), needed);
    *size = needed;
    return kErrorSuccess;
}

long PosixSettings::RegCloseKey(SettingsKey key) {
    std::lock_guard lock(mutex_);
    // The predefined root is not in the handle table, so closing it succeeds and changes nothing.
    if (key == kHkeyLocalMachine) return kErrorSuccess;
    return keys_.Erase(key.value) ? kErrorSuccess : kErrorInvalidHandle;
}

// Returns a copy, since a pointer into image_ could dangle once the lock is released and Reload
// swaps the image.
std::optional<RegValue> PosixSettings::StoredValue(std::string_view path, std::string_view name) const {
    std::lock_guard lock(mutex_);
    const RegValue* value = image_.FindValue(path, name);
    if (value == nullptr) return std::nullopt;
    return *value;
}

std::size_t PosixSettings::OpenKeys() const {
    std::lock_guard lock(mutex_);
    return keys_.Size();
}

}  // namespace zel::posix
