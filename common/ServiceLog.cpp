/*
 * Packs the given strings without gaps, so count equals the slots filled, and opens and closes the
 * event source around each entry.
 */
#include "common/ServiceLog.h"

namespace zel {

bool LogServiceEvent(IEventLog& log, std::uint16_t type, std::uint32_t id, const char* second, const char* third) {
    const EventSource source = log.RegisterEventSource(kServiceName);
    if (source == EventSource::Null()) return false;
    const char* strings[3] = {kServiceName, nullptr, nullptr};
    std::uint16_t count = 1;
    if (second != nullptr) strings[count++] = second;
    if (third != nullptr) strings[count++] = third;
    const bool written = log.ReportEvent(source, type, 0, id, count, strings);
    // The source is released whether or not the write succeeded.
    log.DeregisterEventSource(source);
    return written;
}

}  // namespace zel
