/*
 * Keeps an in-memory event log that a test can read back. A source must be registered first;
 * ReportEvent looks its handle up in sources_ and stores an entry with the source name, the
 * strings and the rendered text. Calls are recorded in the kernel after mutex_ is released, with "
 * failed" appended when they did not succeed.
 */
#include "platform/sim/SimEventLog.h"

#include <cstdio>

#include "resources/EventCatalogue.h"

namespace zel::sim {

namespace {
std::string Hex8(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
    return text;
}
}  // namespace

EventSource SimEventLog::RegisterEventSource(const char* sourceName) {
    const std::string name = sourceName ? sourceName : "(null)";
    EventSource source;
    {
        std::lock_guard lock(mutex_);
        // On failure the source keeps its default value, which the check below compares with the
        // null handle.
        if (!failRegister_ && sourceName != nullptr) {
            source = EventSource(kernel_.NewHandleValue());
            sources_[source.value] = name;
        }
    }
    kernel_.Record("EventLog.RegisterEventSource " + name + (source == EventSource::Null() ? " failed" : ""));
    return source;
}

bool SimEventLog::ReportEvent(EventSource source, std::uint16_t type, std::uint16_t category, std::uint32_t eventId,
                              std::uint16_t stringCount, const char* const* strings) {
    bool ok = false;
    {
        std::lock_guard lock(mutex_);
        auto found = sources_.find(source.value);
        // A null string array is accepted only with a count of zero; otherwise the report fails
        // and nothing is stored.
        if (found != sources_.end() && !failReport_ && (stringCount == 0 || strings != nullptr)) {
            SimEventEntry entry;
            // The name is copied, so the entry remains complete after its source is deregistered.
            entry.source = found->second;
            entry.type = type;
            entry.category = category;
            entry.id = eventId;
            // A null string is stored as an empty one, keeping positions aligned with the caller's
            // array.
            for (std::uint16_t i = 0; i < stringCount; ++i) entry.strings.emplace_back(strings[i] ? strings[i] : "");
            entry.text = RenderEvent(eventId, strings, stringCount);
            entries_.push_back(std::move(entry));
            ok = true;
        }
    }
    kernel_.Record("EventLog.ReportEvent " + Hex8(eventId) + " " + std::to_string(type) + " " +
                   std::to_string(stringCount) + (ok ? "" : " failed"));
    return ok;
}

bool SimEventLog::DeregisterEventSource(EventSource source) {
    bool ok;
    {
        std::lock_guard lock(mutex_);
        // Erasing removes one entry the first time and none after that, so deregistering the same
        // source twice fails.
        ok = sources_.erase(source.value) == 1;
    }
    kernel_.Record(std::string("EventLog.DeregisterEventSource") + (ok ? "" : " failed"));
    return ok;
}

void SimEventLog::FailRegister(bool fail) {
    std::lock_guard lock(mutex_);
    failRegister_ = fail;
}

void SimEventLog::FailReport(bool fail) {
    std::lock_guard lock(mutex_);
    failReport_ = fail;
}

std::vector<SimEventEntry> SimEventLog::Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::uint32_t> SimEventLog::Ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> ids;
    for (const auto& entry : entries_) ids.push_back(entry.id);
    return ids;
}

std::vector<std::string> SimEventLog::Texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& entry : entries_) texts.push_back(entry.text);
    return texts;
}

std::size_t SimEventLog::OpenSources() const {
    std::lock_guard lock(mutex_);
    // Counts registrations not yet undone, so a test can check that each source was released.
    return sources_.size();
}

void SimEventLog::Clear() {
    std::lock_guard lock(mutex_);
    // Drops the entries only; registered sources and the failure switches stay as they are.
    entries_.clear();
}

}  // namespace zel::sim
