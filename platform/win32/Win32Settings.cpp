#include "platform/win32/Win32Api.h"

#include "platform/win32/Win32Settings.h"

namespace zel::win32 {
namespace {

// The predefined roots are 32-bit values that the system sign-extends
// (HKEY_LOCAL_MACHINE is 0xFFFFFFFF80000002 on 64-bit Windows); the project's
// constant holds the 32-bit value, so it is widened the same way here.
HKEY ToKey(SettingsKey key) {
    std::uintptr_t value = key.value;
    if (value >= 0x80000000u && value <= 0x800000FFu) {
        return reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(static_cast<std::uint32_t>(value))));
    }
    return reinterpret_cast<HKEY>(value);
}

}  // namespace

long Win32Settings::RegOpenKeyEx(SettingsKey root, const char* subKey, std::uint32_t options, std::uint32_t access,
                                 SettingsKey* key) {
    HKEY opened = nullptr;
    LONG result = ::RegOpenKeyExA(ToKey(root), subKey, options, access, &opened);
    if (result == ERROR_SUCCESS && key != nullptr) *key = FromNative<SettingsKey>(opened);
    return result;
}

long Win32Settings::RegQueryValueEx(SettingsKey key, const char* name, std::uint32_t* type, std::uint8_t* data,
                                    std::uint32_t* size) {
    DWORD valueType = 0;
    DWORD valueSize = size != nullptr ? *size : 0;
    LONG result = ::RegQueryValueExA(ToKey(key), name, nullptr, type != nullptr ? &valueType : nullptr, data,
                                     size != nullptr ? &valueSize : nullptr);
    if (type != nullptr) *type = static_cast<std::uint32_t>(valueType);
    if (size != nullptr) *size = static_cast<std::uint32_t>(valueSize);
    return result;
}

long Win32Settings::RegCloseKey(SettingsKey key) { return ::RegCloseKey(ToKey(key)); }

}  // namespace zel::win32
