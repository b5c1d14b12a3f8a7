// The .reg settings parser: any bytes, as a file. Parsing never fails hard;
// every diagnostic names a line of the file; the settings store over the
// result answers the service's queries by the registry's rules (a value is
// handed out only with its size, a buffer too small is refused).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "common/Params.h"
#include "platform/posix/service/PosixSettings.h"
#include "platform/posix/service/RegFile.h"

namespace {

using namespace zel;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "reg file: %s\n", what);
    std::abort();
}

const char* const kNames[] = {"Port", "ZELMouse", "MouseStep0", "MouseSpeed4", "", "port"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    posix::RegParseResult result = posix::ParseRegFile(std::span<const std::uint8_t>(data, size));
    std::size_t lines = 1;
    for (std::size_t i = 0; i < size; ++i) lines += data[i] == '\n' || data[i] == '\r';  // an upper bound
    for (const auto& diagnostic : result.diagnostics) {
        if (diagnostic.line > lines) Fail("a diagnostic names a line past the end");
        if (diagnostic.message.empty()) Fail("a diagnostic without a message");
    }
    if (!result.recognised && result.image.KeyCount() != 0) Fail("keys from a file without a header");

    posix::PosixSettings settings(std::move(result.image));
    SettingsKey key;
    if (settings.RegOpenKeyEx(kHkeyLocalMachine, kParameterKeyPath, 0, 0, &key) != 0) return 0;
    for (const char* name : kNames) {
        std::uint32_t type = 0;
        std::uint32_t needed = 0;
        const long sized = settings.RegQueryValueEx(key, name, &type, nullptr, &needed);
        if (sized != 0) continue;
        std::uint8_t small[4] = {};
        std::uint32_t smallSize = sizeof small;
        const long got = settings.RegQueryValueEx(key, name, &type, small, &smallSize);
        if (needed > sizeof small && got != kErrorMoreData) Fail("a too small buffer was not refused");
        if (needed <= sizeof small && (got != 0 || smallSize != needed)) Fail("a value came with another size");
        std::uint32_t dword = 0;
        if (QueryParamDword(settings, name, &dword) && type != 4) Fail("a value that is no dword was read as one");
    }
    settings.RegCloseKey(key);
    return 0;
}
