// The event log: each entry rendered from the shared catalogue and written as
// one line to standard error,
//   event 0x40000004 information ZelService: listening to port 5100
// or to the journal, where the text is the message and the id and type are
// the fields ZEL_EVENT_ID and ZEL_EVENT_TYPE. Each entry carries its note
// (EventNotes.h): the reason behind a number and what to do.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/EventLine.h"
#include "platform/EventLog.h"
#include "platform/Monitor.h"
#include "platform/posix/HandleTable.h"
#include "platform/posix/service/EventNotes.h"

namespace zel::posix {

enum class LogTarget { Stderr, Journal };

class PosixEventLog final : public IEventLog {
public:
    // Journal falls back to the descriptor when the build has no journal.
    explicit PosixEventLog(LogTarget target = LogTarget::Stderr, int fd = 2);

    static bool JournalAvailable();  // the build has the journal
    static bool JournalReachable();  // and journald's socket is there
    LogTarget Target() const { return target_; }
    // Every entry also goes to the attached monitors. Set before any thread logs.
    void SetMonitor(IMonitor* monitor) { monitor_ = monitor; }
    // Where a driver path's open failure is looked up for its entry
    // (EventNotes.h). Set before any thread logs.
    void SetOpenFailures(OpenFailureLookup lookup) { openFailures_ = std::move(lookup); }

    EventSource RegisterEventSource(const char* sourceName) override;
    bool ReportEvent(EventSource source, std::uint16_t type, std::uint16_t category, std::uint32_t eventId,
                     std::uint16_t stringCount, const char* const* strings) override;
    bool DeregisterEventSource(EventSource source) override;

private:
    bool WriteLine(const std::string& line);
    bool WriteJournal(const std::string& source, std::uint16_t type, std::uint32_t eventId, const std::string& text);

    const LogTarget target_;
    IMonitor* monitor_ = nullptr;
    OpenFailureLookup openFailures_;
    const int fd_;
    std::mutex mutex_;
    HandleTable<std::string> sources_{0x100};
};

}  // namespace zel::posix
