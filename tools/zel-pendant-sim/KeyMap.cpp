/*
 * Turns the bytes a terminal sends into pendant key codes, by comparing the start of the input
 * with a table of key sequences. The longest full match wins, and the caller learns how many bytes
 * to drop before it calls again. Nothing is kept between calls, so the caller holds the input
 * until a key is complete.
 */
#include "KeyMap.h"

#include <cctype>
#include <iterator>

namespace zel::pendantsim {

namespace {

struct KeyRow {
    const char* sequence;  // as the terminal sends it
    int code;              // pendant key code
};

// Letters are matched without regard to case.
constexpr KeyRow kKeys[] = {
    {"q", 47},        {"w", 48},       {"e", 49},       {"r", 50},        {"t", 51},        {"y", 52},
    {"u", 53},        {"i", 54},       {"o", 55},       {"p", 56},        {"a", 63},        {"s", 64},
    {"d", 65},        {"f", 66},       {"g", 67},       {"h", 68},        {"j", 69},        {"k", 70},
    {"l", 71},        {"=", 72},       {"z", 79},       {"x", 80},        {"c", 81},        {"v", 82},
    {"b", 83},        {"n", 84},       {"m", 85},       {"-", 86},        {" ", 87},        {"\r", 42},
    {"\n", 42},       {"\x7f", 77},    {"\b", 77},      {"7", 32},        {"8", 33},        {"9", 34},
    {"4", 43},        {"5", 44},       {"6", 45},       {"1", 59},        {"2", 60},        {"3", 61},
    {"0", 75},        {".", 76},       {"\x1b[A", 58},  {"\x1b[B", 88},   {"\x1b[C", 74},   {"\x1b[D", 73},
    {"\x1bOQ", 35},   {"\x1bOR", 36},  {"\x1bOS", 37},  {"\x1b[15~", 38}, {"\x1b[17~", 39}, {"\x1b[18~", 40},
    {"\x1b[19~", 41}, {"\x1b[20~", 1}, {"\x1b[21~", 2}, {"\x1b[23~", 3},  {"\x1b[24~", 4},  {"\x1b", 9},
};

// The casts matter because tolower is undefined for negative values, which a plain char above 0x7F
// can have.
bool SameKey(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

}  // namespace

int MatchKey(const std::string& input, bool moreMayFollow, std::size_t& consumed) {
    consumed = 0;
    if (input.empty()) {
        return 0;
    }
    const KeyRow* best = nullptr;
    std::size_t bestLength = 0;
    bool longerPossible = false;
    for (const KeyRow& row : kKeys) {
        const std::string sequence = row.sequence;
        std::size_t n = 0;
        while (n < sequence.size() && n < input.size() && SameKey(sequence[n], input[n])) {
            ++n;
        }
        // The longest match wins whatever the table order. For ESC [ A the lone Escape row matches
        // 1 byte and the cursor row 3, so the result is 58 with consumed 3.
        if (n == sequence.size() && n > bestLength) {
            best = &row;
            bestLength = n;
        } else if (n == input.size() && n < sequence.size()) {
            longerPossible = true;
        }
    }
    // A lone ESC is both a key and the start of longer sequences. With moreMayFollow it gives 0
    // and stays in the input; once the caller passes false, the same byte gives 9 with consumed 1.
    if (longerPossible && moreMayFollow) {
        return 0;  // wait for the rest of an escape sequence
    }
    if (best == nullptr) {
        consumed = 1;
        if (input[0] == '\x1b') {
            // An escape sequence of another key: skip it whole.
            std::size_t end = 1;
            while (end < input.size() && !std::isalpha(static_cast<unsigned char>(input[end])) && input[end] != '~') {
                ++end;
            }
            consumed = end < input.size() ? end + 1 : input.size();
        }
        return -1;
    }
    consumed = bestLength;
    return best->code;
}

}  // namespace zel::pendantsim
