// Sim settings store: keys by path below HKEY_LOCAL_MACHINE (compared without
// regard to case, as registry names are), typed values, the RegOpenKeyEx and
// RegQueryValueEx contract of platform/Settings.h.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/Settings.h"
#include "platform/sim/SimKernel.h"

namespace zel::sim {

class SimSettings final : public ISettings {
public:
    explicit SimSettings(SimKernel& kernel) : kernel_(kernel) {}

    long RegOpenKeyEx(SettingsKey root, const char* subKey, std::uint32_t options, std::uint32_t access,
                      SettingsKey* key) override;
    long RegQueryValueEx(SettingsKey key, const char* name, std::uint32_t* type, std::uint8_t* data,
                         std::uint32_t* size) override;
    long RegCloseKey(SettingsKey key) override;

    // Store contents (paths below HKEY_LOCAL_MACHINE, single backslashes).
    void CreateKey(const std::string& path);
    void SetDword(const std::string& path, const std::string& name, std::uint32_t value);
    // Stored with its terminating NUL, as REG_SZ data is.
    void SetString(const std::string& path, const std::string& name, const std::string& value);
    void SetValue(const std::string& path, const std::string& name, std::uint32_t type, std::vector<std::uint8_t> data);
    void DeleteValue(const std::string& path, const std::string& name);
    // A key whose opening for anything beyond KEY_READ is refused (access denied).
    void DenyWriteAccess(const std::string& path);
    // A key whose opening is refused whatever the access (access denied).
    void DenyAccess(const std::string& path);
    // The key and its values gone (its subkeys stay).
    void DeleteKey(const std::string& path);

    std::size_t OpenKeys() const;  // opened and not yet closed

private:
    struct Value {
        std::uint32_t type = kRegNone;
        std::vector<std::uint8_t> data;
    };
    struct Key {
        std::map<std::string, Value> values;  // by lower-cased name
    };
    static std::string Fold(const std::string& text);
    bool KeyExists(const std::string& folded) const;  // caller holds mutex_

    SimKernel& kernel_;
    mutable std::mutex mutex_;
    std::map<std::string, Key> keys_;             // by lower-cased path
    std::set<std::string> readOnly_;              // lower-cased paths
    std::set<std::string> denied_;                // lower-cased paths
    std::map<std::uintptr_t, std::string> open_;  // handle -> lower-cased path
};

}  // namespace zel::sim
