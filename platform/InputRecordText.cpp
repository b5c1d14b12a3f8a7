/*
 * Formats an input record by its type into a caller's buffer; the string version does the same
 * through a stack buffer.
 */
#include "platform/InputRecordText.h"

#include <cstdio>

namespace zel {

std::size_t FormatInputRecordInto(const InputRecord& record, char* line, std::size_t size) {
    if (size == 0) return 0;
    int length;
    if (record.type == kInputKeyboard) {
        length = std::snprintf(line, size, "key vk=0x%02x scan=0x%04x flags=0x%04x", unsigned{record.ki.wVk},
                               unsigned{record.ki.wScan}, unsigned{record.ki.dwFlags});
    } else if (record.type == kInputMouse) {
        length = std::snprintf(line, size, "mouse dx=%d dy=%d data=%u flags=0x%04x", int{record.mi.dx},
                               int{record.mi.dy}, unsigned{record.mi.mouseData}, unsigned{record.mi.dwFlags});
    } else {
        length = std::snprintf(line, size, "input type=%u", unsigned{record.type});
    }
    if (length < 0) length = 0;
    // snprintf returns the length the whole line would need, so a cut line must report what was
    // stored: "input type=2" needs 12, and with size 8 the result is 7.
    return static_cast<std::size_t>(length) < size ? static_cast<std::size_t>(length) : size - 1;
}

std::string FormatInputRecord(const InputRecord& record) {
    // The longest mouse line, with extreme values in every field, is 68 characters, so nothing is
    // cut here.
    char line[kInputRecordTextMax];
    return std::string(line, FormatInputRecordInto(record, line, sizeof line));
}

}  // namespace zel
