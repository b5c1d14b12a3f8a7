/*
 * Ties a folder's life to an object; an empty path_ records that creation failed.
 */
#include "tests/support/TempDir.h"

#include <stdlib.h>

#include <system_error>
#include <vector>

#include "tests/support/Files.h"

namespace zel::test {

TempDir::TempDir(std::string_view prefix) {
    const std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) != nullptr) path_ = name.data();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // With an error code, a failed removal does not throw from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(std::string_view name, const std::string& bytes) const {
    const std::string path = File(name);
    WriteFile(path, bytes);
    return path;
}

}  // namespace zel::test
