// A file of lines another process writes (its log, the recorded input), read
// afresh at every look, with bounded waits for what it should come to hold.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/Wait.h"

namespace zel::test {

class LogWatcher {
public:
    explicit LogWatcher(std::filesystem::path path, std::chrono::milliseconds patience = kDefaultPatience)
        : path_(std::move(path)), patience_(patience) {}

    const std::filesystem::path& Path() const { return path_; }
    std::vector<std::string> Lines() const;
    // All lines, each ended with '\n', for a failure message.
    std::string Text() const;
    // The lines that contain `text`; the lines that are exactly `line`.
    std::size_t Count(std::string_view text) const;
    std::size_t CountExact(std::string_view line) const;
    bool Contains(std::string_view text) const { return Count(text) > 0; }

    // Until `times` lines contain `text`; false when the patience ran out first.
    bool WaitFor(std::string_view text, std::size_t times = 1) const;
    // Until the file has at least `count` lines.
    bool WaitForLines(std::size_t count) const;

private:
    std::filesystem::path path_;
    std::chrono::milliseconds patience_;
};

}  // namespace zel::test
