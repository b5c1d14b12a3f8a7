/*
 * Builds settings text as plain bytes in memory; converting to UTF-16 is a separate last step,
 * applied to the finished text.
 */
#include "tests/support/Settings.h"

#include <cstdio>

namespace zel::test {

std::string ParameterSettings(const DwordValues& values, std::string_view lineEnd) {
    const std::string end(lineEnd);
    std::string text = "Windows Registry Editor Version 5.00" + end + end +
                       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameter]" + end;
    for (const auto& [name, value] : values) {
        char dword[16];
        std::snprintf(dword, sizeof dword, "%08x", static_cast<unsigned>(value));
        text += "\"" + name + "\"=dword:" + dword + end;
    }
    return text;
}

std::string ParameterSettingsWithPort(std::uint32_t port, const DwordValues& values, std::string_view lineEnd) {
    // A "Port" already in `values` is not dropped: both lines are then written.
    DwordValues all = {{"Port", port}};
    all.insert(all.end(), values.begin(), values.end());
    return ParameterSettings(all, lineEnd);
}

std::string Utf16LeWithBom(std::string_view text) {
    std::string out = "\xFF\xFE";
    auto unit = [&](std::uint32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    };
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = static_cast<unsigned char>(text[i]);
        const int extra = cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : cp >= 0xC0 ? 1 : 0;
        // Keeps the lead byte's payload bits: E2 82 AC starts as 2, then gains six bits per byte
        // to reach 20AC, written AC 20.
        if (extra) cp &= (0x3F >> extra);
        // A sequence cut off by the end of the text stops here instead of reading past it.
        for (int k = 1; k <= extra && i + k < text.size(); ++k) {
            cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        i += 1 + extra;
        if (cp >= 0x10000) {
            // Surrogate pair: 1F600 less 10000 is F600, giving D83D and DE00.
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

}  // namespace zel::test
