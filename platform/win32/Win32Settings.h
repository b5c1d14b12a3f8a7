// The settings store on the registry.
#pragma once

#include "platform/Settings.h"

namespace zel::win32 {

// Puts registry open, query and close behind ISettings; it holds no fields, so a key opened here
// stays open until the caller passes it to RegCloseKey.
class Win32Settings final : public ISettings {
public:
    long RegOpenKeyEx(SettingsKey root, const char* subKey, std::uint32_t options, std::uint32_t access,
                      SettingsKey* key) override;
    long RegQueryValueEx(SettingsKey key, const char* name, std::uint32_t* type, std::uint8_t* data,
                         std::uint32_t* size) override;
    long RegCloseKey(SettingsKey key) override;
};

}  // namespace zel::win32
