// zel-format-message.exe EXE ID...: renders each event id from the message
// table of EXE, as the event viewer would, with the insertion strings
// "ZelService", "<2>" and "<3>". One line per id:
//   0x40000004 ZelService: listening to port <2>
// A text that does not end in CR LF is marked " [no CRLF]"; an id the table
// lacks gives "0x... missing". Exit code 0 when every id was found.
#include "platform/win32/Win32Api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zel-format-message EXE ID...\n");
        return 2;
    }
    HMODULE module = LoadLibraryExA(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    const char* strings[] = {"ZelService", "<2>", "<3>"};
    int missing = 0;
    for (int i = 2; i < argc; ++i) {
        DWORD id = std::strtoul(argv[i], nullptr, 0);
        char text[1024];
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
