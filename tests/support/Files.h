// Reading and writing the files the tests and their children share.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zel::test {

// The whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);
// The lines of a file or a text, without their '\n'.
std::vector<std::string> ReadLines(const std::filesystem::path& path);
std::vector<std::string> SplitLines(const std::string& text);
// The lines again, each ended with '\n', for a failure message.
std::string JoinLines(const std::vector<std::string>& lines);

// How many of the lines contain `text`, and whether any does.
std::size_t CountContaining(const std::vector<std::string>& lines, std::string_view text);
bool AnyContains(const std::vector<std::string>& lines, std::string_view text);
// How many of the lines are exactly `line`.
std::size_t CountEqual(const std::vector<std::string>& lines, std::string_view line);

}  // namespace zel::test
