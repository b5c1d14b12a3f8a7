/*
 * Simulates the registry calls on an in-memory map from lower-cased key paths to values. Opening a
 * key checks the root, the path and the access marks, then gives out a handle that stands for a
 * path; a query turns the handle back into the path and looks the value up afresh. The test's
 * setters change the same maps under the same mutex_. Each registry call logs its result after the
 * lock is released.
 */
#include "platform/sim/SimSettings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/sim/SimText.h"

namespace zel::sim {

std::string SimSettings::Fold(const std::string& text) {
    std::string folded = text;
    // tolower is undefined for negative values other than EOF, so the bytes go in as unsigned
    // char.
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return folded;
}

bool SimSettings::KeyExists(const std::string& folded) const {
    if (folded.empty()) return true;  // the root itself
    auto found = keys_.lower_bound(folded);
    if (found == keys_.end()) return false;
    if (found->first == folded) return true;
    // A key exists when a key below it does.
    return found->first.size() > folded.size() && found->first.compare(0, folded.size(), folded) == 0 &&
           found->first[folded.size()] == '\\';
}

long SimSettings::RegOpenKeyEx(SettingsKey root, const char* subKey, std::uint32_t options, std::uint32_t access,
                               SettingsKey* key) {
    const std::string path = subKey ? subKey : "";
    long result = kErrorSuccess;
    SettingsKey opened;
    {
        std::lock_guard lock(mutex_);
        const std::string folded = Fold(path);
        // The order of the tests decides the code: a denied key that does not exist reports
        // kErrorFileNotFound, not kErrorAccessDenied. A read-only key opens only when access is
        // exactly kKeyRead.
        if (key == nullptr) {
            result = 87;  // ERROR_INVALID_PARAMETER
        } else if (!(root == kHkeyLocalMachine)) {
            result = kErrorInvalidHandle;
        } else if (!KeyExists(folded)) {
            result = kErrorFileNotFound;
        } else if (denied_.count(folded) != 0 || (access != kKeyRead && readOnly_.count(folded) != 0)) {
            result = kErrorAccessDenied;
        } else {
            opened = SettingsKey(kernel_.NewHandleValue());
            // The path is kept rather than a pointer to the key, so deleting a key while it is
            // open leaves nothing dangling; queries on the handle then give kErrorFileNotFound.
            open_[opened.value] = folded;
            *key = opened;
        }
    }
    kernel_.Record("Settings.RegOpenKeyEx " + Hex(root.value) + " " + path + " " + Hex(options) + " " + Hex(access) +
                   " -> " + std::to_string(result));
    return result;
}

long SimSettings::RegQueryValueEx(SettingsKey key, const char* name, std::uint32_t* type, std::uint8_t* data,
                                  std::uint32_t* size) {
    const std::string valueName = name ? name : "";
    long result = kErrorSuccess;
    {
        std::lock_guard lock(mutex_);
        auto openKey = open_.find(key.value);
        const Value* value = nullptr;
        if (openKey == open_.end()) {
            result = kErrorInvalidHandle;
        } else {
            auto stored = keys_.find(openKey->second);
            // A key that exists only as the parent of another has no entry here, so it opens but
            // has no values.
            if (stored != keys_.end()) {
                auto found = stored->second.values.find(Fold(valueName));
                if (found != stored->second.values.end()) value = &found->second;
            }
            if (value == nullptr) result = kErrorFileNotFound;
        }
        if (value != nullptr) {
            const auto length = static_cast<std::uint32_t>(value->data.size());
            if (data != nullptr && size == nullptr) {
                result = 87;  // ERROR_INVALID_PARAMETER
            } else {
                if (type != nullptr) *type = value->type;
                // A short buffer gets no bytes, but type and size are still filled in. "ab" stored
                // by SetString has length 3, so a 2-byte buffer gives kErrorMoreData and a size of
                // 3. With null data the call succeeds and just reports type and size.
                if (data != nullptr && *size < length) {
                    result = kErrorMoreData;
                } else if (data != nullptr && length != 0) {
                    std::memcpy(data, value->data.data(), length);
                }
                if (size != nullptr) *size = length;
            }
        }
    }
    kernel_.Record("Settings.RegQueryValueEx " + Hex(key.value) + " " + valueName + " -> " + std::to_string(result));
    return result;
}

long SimSettings::RegCloseKey(SettingsKey key) {
    long result;
    {
        std::lock_guard lock(mutex_);
        // The handle is forgotten here, so closing it a second time gives kErrorInvalidHandle.
        result = open_.erase(key.value) == 1 ? kErrorSuccess : kErrorInvalidHandle;
    }
    kernel_.Record("Settings.RegCloseKey " + Hex(key.value) + " -> " + std::to_string(result));
    return result;
}

void SimSettings::CreateKey(const std::string& path) {
    std::lock_guard lock(mutex_);
    // operator[] adds the key if it is missing and leaves an existing key's values alone.
    keys_[Fold(path)];
}

void SimSettings::SetDword(const std::string& path, const std::string& name, std::uint32_t value) {
    std::vector<std::uint8_t> data(4);
    // Lowest byte first, as REG_DWORD data is stored: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i) data[i] = static_cast<std::uint8_t>(value >> (8 * i));
    SetValue(path, name, kRegDword, std::move(data));
}

void SimSettings::SetString(const std::string& path, const std::string& name, const std::string& value) {
    std::vector<std::uint8_t> data(value.begin(), value.end());
    data.push_back(0);
    SetValue(path, name, kRegSz, std::move(data));
}

void SimSettings::SetValue(const std::string& path, const std::string& name, std::uint32_t type,
                           std::vector<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    keys_[Fold(path)].values[Fold(name)] = Value{type, std::move(data)};
}

void SimSettings::DeleteValue(const std::string& path, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto found = keys_.find(Fold(path));
    if (found != keys_.end()) found->second.values.erase(Fold(name));
}

void SimSettings::DenyWriteAccess(const std::string& path) {
    std::lock_guard lock(mutex_);
    // The mark holds for this exact path, not for its subkeys, and is tested only on opening, so
    // handles already open go on working.
    readOnly_.insert(Fold(path));
}

void SimSettings::DenyAccess(const std::string& path) {
    std::lock_guard lock(mutex_);
    denied_.insert(Fold(path));
}

void SimSettings::DeleteKey(const std::string& path) {
    std::lock_guard lock(mutex_);
    keys_.erase(Fold(path));
}

std::size_t SimSettings::OpenKeys() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

}  // namespace zel::sim
