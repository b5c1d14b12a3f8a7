// Setting a dword in a .reg file: any bytes, as the file. The edit is
// refused, or its result reads clean with the value set and every other
// value as before; it never fails hard.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/posix/service/RegFileEdit.h"

namespace {

using namespace zel;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "reg file edit: %s\n", what);
    std::abort();
}

constexpr const char* kKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameter";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    // The first byte picks the name, so that names with quotes and odd case are tried too.
    const char* const names[] = {"Port", "port", "PeerAddress", "a\"b", "x\\y", ""};
    const char* name = names[size > 0 ? data[0] % std::size(names) : 0];
    const std::uint32_t value =
        size > 4 ? static_cast<std::uint32_t>(data[1]) << 24 | data[2] << 16 | data[3] << 8 | data[4] : 0x13EC;
    std::string error;
    const auto edit = posix::SetRegDword(file, kKey, name, value, &error);
    const posix::RegParseResult before = posix::ParseRegFile(file);
    if (!edit) {
        if (error.empty()) Fail("a refusal without a reason");
        return 0;
    }
    if (!before.recognised || !before.diagnostics.empty()) Fail("a file with problems was edited");
    const posix::RegParseResult after = posix::ParseRegFile(edit->bytes);
    if (!after.recognised || !after.diagnostics.empty()) Fail("the edit made a line that does not read");
    const posix::RegValue* written = after.image.FindValue(kKey, name);
    if (written == nullptr || written->type != 4 || written->data.size() != 4) Fail("the value is not a dword");
    const std::uint32_t read = written->data[0] | written->data[1] << 8 | written->data[2] << 16 |
                               static_cast<std::uint32_t>(written->data[3]) << 24;
    if (read != value) Fail("the value reads back as another");
    for (const auto& [path, count] : before.image.KeysWithValues()) {
        for (const posix::RegValue* old : before.image.ValuesOf(path)) {
            if (posix::FoldName(path) == posix::FoldName(kKey) && posix::FoldName(old->name) == posix::FoldName(name)) {
                continue;
            }
            const posix::RegValue* kept = after.image.FindValue(path, old->name);
            if (kept == nullptr || kept->type != old->type || kept->data != old->data) Fail("another value changed");
        }
    }
    return 0;
}
