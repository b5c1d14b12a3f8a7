#include "platform/posix/service/PosixEventLog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#if defined(ZEL_HAVE_LIBSYSTEMD)
#include <systemd/sd-journal.h>
#endif

namespace zel::posix {
namespace {

// The journal's syslog priority of each event type.
struct TypePriority {
    std::uint16_t type;
    // A syslog level, where a lower number is more severe.
    int priority;
};
constexpr TypePriority kTypePriorities[] = {
    {kEventlogSuccess, 5},
    {kEventlogErrorType, 3},
    {kEventlogWarningType, 4},
    {kEventlogInformationType, 6},
    {0x0008, 5},
    {0x0010, 4},
};

// A type missing from the table is logged as 6, the same as information. A build without
// libsystemd has no caller for this, hence maybe_unused.
[[maybe_unused]] int JournalPriority(std::uint16_t type) {
    for (const auto& entry : kTypePriorities) {
        if (entry.type == type) return entry.priority;
    }
    return 6;
}

}  // namespace

// The fallback is settled here, so Target() tells where entries really go. The descriptor is
// borrowed: the class does not close it.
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
    // Connecting to a Unix socket needs write permission on it, so W_OK is the access to ask for.
    return JournalAvailable() && ::access("/run/systemd/journal/socket", W_OK) == 0;
}

EventSource PosixEventLog::RegisterEventSource(const char* sourceName) {
    if (sourceName == nullptr || *sourceName == '\0') return EventSource::Null();
    std::lock_guard lock(mutex_);
    return EventSource(sources_.Add(sourceName));
}

bool PosixEventLog::ReportEvent(EventSource source, std::uint16_t type, std::uint16_t, std::uint32_t eventId,
                                std::uint16_t stringCount, const char* const* strings) {
    if (stringCount > 0 && strings == nullptr) return false;
    std::string sourceName;
    {
        std::lock_guard lock(mutex_);
        const std::string* found = sources_.Find(source.value);
        if (found == nullptr) return false;
        sourceName = *found;
    }
    std::vector<std::string> texts;
    for (std::uint16_t i = 0; i < stringCount; ++i) texts.emplace_back(strings[i] != nullptr ? strings[i] : "");
    const EventNote note = NoteEvent(type, eventId, texts, openFailures_);
    if (monitor_ != nullptr && monitor_->Active())
        monitor_->Publish(FormatEventLine(note.type, eventId, stringCount, strings) + note.suffix);
    if (target_ == LogTarget::Journal) {
        return WriteJournal(sourceName, note.type, eventId,
                            RenderEventText(eventId, stringCount, strings) + note.suffix);
    }
    return WriteLine(FormatEventLine(note.type, eventId, stringCount, strings) + note.suffix + '\n');
}

bool PosixEventLog::DeregisterEventSource(EventSource source) {
    std::lock_guard lock(mutex_);
    return sources_.Erase(source.value);
}

// A write may take just part of the line, so the loop goes on from what was accepted. An
// interrupted call is repeated; a result of 0 counts as failure, which keeps the loop from
// spinning.
bool PosixEventLog::WriteLine(const std::string& line) {
    std::lock_guard lock(mutex_);  // whole lines, also past the pipe's atomic size
    std::size_t done = 0;
    while (done < line.size()) {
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
    // The text is passed as an argument and not as the format, so a '%' in it is harmless. The
    // null pointer ends the argument list.
    return sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", JournalPriority(type), "ZEL_EVENT_ID=0x%08x",
                           unsigned{eventId}, "ZEL_EVENT_TYPE=%s", EventTypeName(type).c_str(), "SYSLOG_IDENTIFIER=%s",
                           source.c_str(), nullptr) == 0;
#else
    (void)source;
    (void)type;
    (void)eventId;
    (void)text;
    return false;
#endif
}

}  // namespace zel::posix
