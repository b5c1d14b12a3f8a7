// zel-format-message.exe EXE: renders event-log entries from the message
// table of EXE, as the event viewer does. Each line of standard input is one
// entry: the event id, then its insertion strings, separated by tabs:
//   0x40000004<TAB>ZelService<TAB>5100
// Each gives one line of output, the id and the rendered text:
//   0x40000004 ZelService: listening to port 5100
// A text that does not end in CR LF is marked " [no CRLF]"; an id the table
// lacks gives "0x... missing". Exit code 0 when every id was found.
#include "platform/win32/Win32Api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxStrings = 8;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zel-format-message EXE < entries\n");
        return 2;
    }
    HMODULE module = LoadLibraryExA(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    int missing = 0;
    char line[2048];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        line[std::strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0') continue;
        // Missing insertions render as "%n" rather than reading past the array.
        const char* strings[kMaxStrings] = {"%1", "%2", "%3", "%4", "%5", "%6", "%7", "%8"};
        // Fields are separated by tabs, cut in place.
        char* fields[kMaxStrings + 1] = {line};
        int count = 1;
        for (char* p = line; *p != '\0' && count <= kMaxStrings; ++p) {
            if (*p == '\t') {
                *p = '\0';
                fields[count++] = p + 1;
            }
        }
        DWORD id = std::strtoul(fields[0], nullptr, 0);
        for (int i = 1; i < count; ++i) strings[i - 1] = fields[i];
        char text[2048];
        DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, id,
                                      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, sizeof text,
                                      reinterpret_cast<va_list*>(const_cast<char**>(strings)));
        if (length == 0) {
            std::printf("0x%08lx missing\n", id);
            ++missing;
            continue;
        }
        bool crlf = length >= 2 && text[length - 2] == '\r' && text[length - 1] == '\n';
        if (crlf) text[length - 2] = '\0';
        std::printf("0x%08lx %s%s\n", id, text, crlf ? "" : " [no CRLF]");
    }
    FreeLibrary(module);
    return missing == 0 ? 0 : 1;
}
