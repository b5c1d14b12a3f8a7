#include "platform/MonitorText.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/InputRecordText.h"

namespace zel {

void PublishFrame(IMonitor& monitor, const char* devicePath, const std::uint8_t* bytes, std::size_t count,
                  std::size_t frameSize) {
    if (!monitor.Active()) return;
    const char* name = std::strrchr(devicePath, '\\');
    name = name != nullptr ? name + 1 : devicePath;
    char line[160];
    int used = std::snprintf(line, sizeof line, "frame %s", name);
    // snprintf returns the untruncated length, so a long name can push used past the buffer; the
    // bound of 120 ends the loop before the size subtraction could wrap.
    for (std::size_t i = 0; i < count && i < frameSize && used > 0 && used < 120; ++i) {
        used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), " %02x", bytes[i]);
    }
    if (count != frameSize && used > 0 && used < 130) {
        std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), " (%zu of %zu bytes)", count,
                      frameSize);
    }
    monitor.Publish(line);
}

void PublishKeyEvent(IMonitor& monitor, const char* source, std::uint8_t code) {
    if (!monitor.Active()) return;
    char line[64];
    // Bit 7 is split off: 0xBF prints as code=63 release, 0x3F as code=63 press.
    std::snprintf(line, sizeof line, "key %s code=%u %s", source, unsigned{code & 0x7Fu},
                  (code & 0x80u) != 0 ? "release" : "press");
    monitor.Publish(line);
}

void PublishKeySwitch(IMonitor& monitor, const char* source, std::uint8_t value) {
    if (!monitor.Active()) return;
    char line[48];
    std::snprintf(line, sizeof line, "switch %s 0x%02x", source, unsigned{value});
    monitor.Publish(line);
}

void PublishAgentDelivery(IMonitor& monitor, std::string_view agent, std::uint8_t row, std::uint8_t value,
                          bool dropped) {
    if (!monitor.Active()) return;
    char line[200];
    const int used = std::snprintf(line, sizeof line, "agent %.*s: row=%u value=0x%02x%s",
                                   static_cast<int>(std::min<std::size_t>(agent.size(), 140)), agent.data(),
                                   unsigned{row}, unsigned{value}, dropped ? " (dropped)" : "");
    monitor.Publish(std::string_view(line, used > 0 ? std::min<std::size_t>(used, sizeof line - 1) : 0));
}

void PublishRecord(IMonitor& monitor, const InputRecord& record) {
    if (!monitor.Active()) return;
    char line[8 + kInputRecordTextMax] = "record ";
    // The text starts on the terminator of the 7-character prefix, so the view's explicit length
    // marks the end.
    const std::size_t size = FormatInputRecordInto(record, line + 7, kInputRecordTextMax);
    monitor.Publish(std::string_view(line, 7 + size));
}

}  // namespace zel
