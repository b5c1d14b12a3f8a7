// The project's version, from CMake's project VERSION, for every program's
// --version. Programs get ZEL_VERSION by linking the zel_version target.
#pragma once

#include <string>
#include <string_view>

#ifndef ZEL_VERSION
#error "ZEL_VERSION is given by the zel_version target: link it"
#endif

namespace zel {

inline constexpr const char* kVersion = ZEL_VERSION;

// "PROGRAM VERSION", the first line of --version.
inline std::string VersionLine(const char* program) { return std::string(program) + " " + kVersion; }

// True when any argument is --version (for tools whose parsers take no flags
// of their own).
inline bool AsksForVersion(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--version") return true;
    }
    return false;
}

}  // namespace zel
