// zelservice --check-settings FILE: the settings file checked without
// starting the service.
#pragma once

#include <string>
#include <vector>

namespace zel::posix {

// One line per problem: unreadable file, malformed lines with their numbers,
// values of the service's key that are unknown, of the wrong type or out of
// range. Empty when the file is clean.
std::vector<std::string> CheckSettingsFile(const std::string& path);

class PosixSettings;
// The answer to `zelctl settings`: "setting NAME = VALUE  SOURCE" lines, each
// ending in '\n', for every value the daemon reads.
std::string DescribeSettings(const PosixSettings& settings);

}  // namespace zel::posix
