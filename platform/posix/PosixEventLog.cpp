/*
 * Turns numbered events with insert strings into single lines of text and sends each to one
 * target, a file descriptor or the systemd journal. A caller registers a source name, reports
 * events with the returned handle and deregisters it when done; a report with an unknown handle
 * fails. An active monitor receives the formatted line as well. One mutex guards the source table
 * and keeps lines on the descriptor whole.
 */
#include "platform/posix/PosixEventLog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "resources/EventCatalogue.h"

#if defined(ZEL_HAVE_LIBSYSTEMD)
#include <systemd/sd-journal.h>
#endif

namespace zel::posix {
namespace {

struct TypeName {
    std::uint16_t type;
    const char* name;
    int priority;  // syslog priority for the journal
};
constexpr TypeName kTypeNames[] = {
    {kEventlogSuccess, "success", 5},
    {kEventlogErrorType, "error", 3},
    {kEventlogWarningType, "warning", 4},
    {kEventlogInformationType, "information", 6},
    {0x0008, "audit-success", 5},
    {0x0010, "audit-failure", 4},
};

// Null means an unlisted type; callers then fall back to a hexadecimal name or to priority 6.
const TypeName* FindType(std::uint16_t type) {
    for (const auto& entry : kTypeNames) {
        if (entry.type == type) return &entry;
    }
    return nullptr;
}

// Null inserts become empty strings. Cleaning runs after the expansion, so line breaks from the
// inserts and from the event text alike become spaces and one event stays on one line.
std::string RenderText(std::uint32_t eventId, std::uint16_t stringCount, const char* const* strings) {
    std::vector<const char*> safe;
    for (std::uint16_t i = 0; strings != nullptr && i < stringCount; ++i) {
        safe.push_back(strings[i] != nullptr ? strings[i] : "");
    }
    std::string text = RenderEvent(eventId, safe.data(), safe.size());
    for (char& c : text) {
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text intact; without the unsigned
        // cast below, a signed char would make them negative and turn them into '?'.
        if (c == '\r' || c == '\n' || c == '\t') {
            c = ' ';
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return text;
}

}  // namespace

// An unlisted type such as 0x0020 gives "type-0x0020".
std::string EventTypeName(std::uint16_t type) {
    if (const TypeName* known = FindType(type)) return known->name;
    char name[24];
    std::snprintf(name, sizeof name, "type-0x%04x", unsigned{type});
    return name;
}

std::string FormatEventLine(std::uint16_t type, std::uint32_t eventId, std::uint16_t stringCount,
                            const char* const* strings) {
    char head[64];
    std::snprintf(head, sizeof head, "event 0x%08x %s ", unsigned{eventId}, EventTypeName(type).c_str());
    return head + RenderText(eventId, stringCount, strings);
}

// Without journal support in the build, Journal becomes Stderr here, so reports go to fd as lines
// instead of failing in WriteJournal.
PosixEventLog::PosixEventLog(LogTarget target, int fd)
    : target_(target == LogTarget::Journal && !JournalAvailable() ? LogTarget::Stderr : target), fd_(fd) {}

bool PosixEventLog::JournalAvailable() {
#if defined(ZEL_HAVE_LIBSYSTEMD)
    return true;
#else
    return false;
#endif
}

bool PosixEventLog::JournalReachable() {
    return JournalAvailable() && ::access("/run/systemd/journal/socket", W_OK) == 0;
}

EventSource PosixEventLog::RegisterEventSource(const char* sourceName) {
    if (sourceName == nullptr || *sourceName == '\0') return EventSource::Null();
    std::lock_guard lock(mutex_);
    // The handle is the key, so registering one name twice gives two handles that are deregistered
    // separately.
    const std::uintptr_t value = nextSource_;
    nextSource_ += 4;
    sources_.emplace(value, sourceName);
    return EventSource(value);
}

bool PosixEventLog::ReportEvent(EventSource source, std::uint16_t type, std::uint16_t, std::uint32_t eventId,
                                std::uint16_t stringCount, const char* const* strings) {
    if (stringCount > 0 && strings == nullptr) return false;
    std::string sourceName;
    {
        // The name is copied and the lock released at the end of this block, because WriteLine
        // takes the same non-recursive mutex and would deadlock.
        std::lock_guard lock(mutex_);
        auto found = sources_.find(source.value);
        if (found == sources_.end()) return false;
        sourceName = found->second;
    }
    // The monitor gets the line without a newline, and the return value depends on the target
    // alone.
    if (monitor_ != nullptr && monitor_->Active()) monitor_->Publish(FormatEventLine(type, eventId, stringCount, strings));
    if (target_ == LogTarget::Journal) {
        return WriteJournal(sourceName, type, eventId, RenderText(eventId, stringCount, strings));
    }
    return WriteLine(FormatEventLine(type, eventId, stringCount, strings) + '\n');
}

bool PosixEventLog::DeregisterEventSource(EventSource source) {
    std::lock_guard lock(mutex_);
    return sources_.erase(source.value) == 1;
}

bool PosixEventLog::WriteLine(const std::string& line) {
    std::lock_guard lock(mutex_);  // whole lines, also past the pipe's atomic size
    std::size_t done = 0;
    while (done < line.size()) {
        // A write may take only part of the line, so the loop goes on from done until every byte
        // is out.
        const ssize_t wrote = ::write(fd_, line.data() + done, line.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

bool PosixEventLog::WriteJournal(const std::string& source, std::uint16_t type, std::uint32_t eventId,
                                 const std::string& text) {
#if defined(ZEL_HAVE_LIBSYSTEMD)
    const TypeName* known = FindType(type);
    // The null pointer ends the argument list, and sd_journal_send returns 0 on success.
    return sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", known ? known->priority : 6,
                           "ZEL_EVENT_ID=0x%08x", unsigned{eventId}, "ZEL_EVENT_TYPE=%s", EventTypeName(type).c_str(),
                           "SYSLOG_IDENTIFIER=%s", source.c_str(), nullptr) == 0;
#else
    (void)source;
    (void)type;
    (void)eventId;
    (void)text;
    return false;
#endif
}

}  // namespace zel::posix
