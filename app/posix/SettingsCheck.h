// zelservice --check-settings FILE: the settings file checked without
// starting the service; and the checks of the start's files and folders.
#pragma once

#include <string>
#include <vector>

namespace zel::posix {

// One line per problem: unreadable file, malformed lines with their numbers,
// values of the service's key that are unknown, of the wrong type or out of
// range. Empty when the file is clean.
std::vector<std::string> CheckSettingsFile(const std::string& path);

class RegImage;
// One line for each key of the file that holds values but is not the key the
// service reads, naming the key it reads.
std::vector<std::string> UnreadKeys(const RegImage& image);

// For a --settings file named on the command line: one line saying why the
// daemon does not start on it (cannot be read, not a registry file), or empty.
std::string SettingsStartRefusal(const std::string& path);
// The devices folder at start: a line when it is missing (the daemon runs on
// and retries) or not a folder (it does not start).
struct DevicesCheck {
    std::string line;  // empty: a folder
    bool refused = false;
};
DevicesCheck CheckDevicesFolder(const std::string& dir, bool given);

class PosixSettings;
// The answer to `zelctl settings`: "setting NAME = VALUE  SOURCE" lines, each
// ending in '\n', for every value the daemon reads.
std::string DescribeSettings(const PosixSettings& settings);

}  // namespace zel::posix
