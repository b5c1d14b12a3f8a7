// A folder of a test's own under /tmp, removed with everything in it when the
// object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zel::test {

class TempDir {
public:
    // /tmp/PREFIX-XXXXXX; Made() is false when it could not be created.
    explicit TempDir(std::string_view prefix = "zel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool Made() const { return !path_.empty(); }
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    // The path of an entry, as text.
    std::string File(std::string_view name) const { return (path_ / name).string(); }
    // Writes the bytes to the entry; its path.
    std::string Write(std::string_view name, const std::string& bytes) const;

private:
    std::filesystem::path path_;
};

}  // namespace zel::test
