// The settings store: the registry on Windows, a .reg file elsewhere.
#pragma once

#include "platform/Types.h"

namespace zel {

// HKEY_LOCAL_MACHINE, the only root the service reads.
inline constexpr SettingsKey kHkeyLocalMachine{0x80000002u};

inline constexpr std::uint32_t kKeyAllAccess = 0xF003F;  // KEY_ALL_ACCESS
inline constexpr std::uint32_t kKeyRead = 0x20019;       // KEY_READ

inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;

inline constexpr long kErrorMoreData = 234;

class ISettings {
public:
    virtual ~ISettings() = default;

    // RegOpenKeyExA(root, subKey, options, access, &key): 0 on success, else a
    // system error code (kErrorFileNotFound when the key does not exist).
    virtual long RegOpenKeyEx(SettingsKey root, const char* subKey, std::uint32_t options, std::uint32_t access,
                              SettingsKey* key) = 0;
    // RegQueryValueExA(key, name, NULL, &type, data, &size): 0 on success,
    // kErrorMoreData when the value is larger than *size (then *size is the
    // needed size), kErrorFileNotFound for a missing value.
    virtual long RegQueryValueEx(SettingsKey key, const char* name, std::uint32_t* type, std::uint8_t* data,
                                 std::uint32_t* size) = 0;
    virtual long RegCloseKey(SettingsKey key) = 0;
};

}  // namespace zel
