/*
 * Answers each query by reading the file again through ReadLines, so nothing is cached between
 * calls and a missing file counts as no lines yet.
 */
#include "tests/support/LogWatcher.h"

#include "tests/support/Files.h"

namespace zel::test {

std::vector<std::string> LogWatcher::Lines() const { return ReadLines(path_); }

std::string LogWatcher::Text() const { return JoinLines(Lines()); }

std::size_t LogWatcher::Count(std::string_view text) const { return CountContaining(Lines(), text); }

std::size_t LogWatcher::CountExact(std::string_view line) const { return CountEqual(Lines(), line); }

bool LogWatcher::WaitFor(std::string_view text, std::size_t times) const {
    return Eventually([&] { return Count(text) >= times; }, patience_);
}

bool LogWatcher::WaitForLines(std::size_t count) const {
    // An unfinished last line counts as well, as ReadLines keeps it.
    return Eventually([&] { return Lines().size() >= count; }, patience_);
}

}  // namespace zel::test
