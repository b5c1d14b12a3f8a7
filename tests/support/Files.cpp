/*
 * Reads and writes whole files and counts matches in lists of lines; a file that cannot be opened
 * reads as empty.
 */
#include "tests/support/Files.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace zel::test {

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are handed over
    // before the function returns; older content is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> ReadLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    // A last line without '\n' is kept too: "a\nb" gives two lines, and so does "a\nb\n".
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

std::size_t CountContaining(const std::vector<std::string>& lines, std::string_view text) {
    std::size_t count = 0;
    // Counts lines, not occurrences: "aa" adds one for "a", and an empty text matches each line.
    for (const std::string& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

bool AnyContains(const std::vector<std::string>& lines, std::string_view text) {
    return CountContaining(lines, text) > 0;
}

std::size_t CountEqual(const std::vector<std::string>& lines, std::string_view line) {
    std::size_t count = 0;
    for (const std::string& each : lines) count += each == line ? 1 : 0;
    return count;
}

}  // namespace zel::test
