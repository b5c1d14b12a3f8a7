/*
 * Passes event entries to the Windows event log and, while a monitor is attached and active, hands
 * it a formatted copy first.
 */
#include "platform/win32/Win32Api.h"

#include "platform/win32/Win32EventLog.h"

#include "platform/EventLine.h"

namespace zel::win32 {

EventSource Win32EventLog::RegisterEventSource(const char* sourceName) {
    return FromNative<EventSource>(::RegisterEventSourceA(nullptr, sourceName));
}

bool Win32EventLog::ReportEvent(EventSource source, std::uint16_t type, std::uint16_t category, std::uint32_t eventId,
                                std::uint16_t stringCount, const char* const* strings) {
    // A null array is accepted only with a count of zero. Publishing comes before the log call, so
    // the monitor's copy does not depend on ReportEventA succeeding.
    if (monitor_ != nullptr && monitor_->Active() && (stringCount == 0 || strings != nullptr)) {
        monitor_->Publish(FormatEventLine(type, eventId, stringCount, strings));
    }
    return ::ReportEventA(ToHandle(source), type, category, eventId, nullptr, stringCount, 0,
                          const_cast<LPCSTR*>(strings), nullptr) != FALSE;
}

bool Win32EventLog::DeregisterEventSource(EventSource source) {
    return ::DeregisterEventSource(ToHandle(source)) != FALSE;
}

}  // namespace zel::win32
