#include "platform/InputRecordText.h"

#include <cstdio>

namespace zel {

std::string FormatInputRecord(const InputRecord& record) {
    char line[96];
    if (record.type == kInputKeyboard) {
        std::snprintf(line, sizeof line, "key vk=0x%02x scan=0x%04x flags=0x%04x", unsigned{record.ki.wVk},
                      unsigned{record.ki.wScan}, unsigned{record.ki.dwFlags});
    } else if (record.type == kInputMouse) {
        std::snprintf(line, sizeof line, "mouse dx=%d dy=%d data=%u flags=0x%04x", int{record.mi.dx},
                      int{record.mi.dy}, unsigned{record.mi.mouseData}, unsigned{record.mi.dwFlags});
    } else {
        std::snprintf(line, sizeof line, "input type=%u", unsigned{record.type});
    }
    return line;
}

}  // namespace zel
