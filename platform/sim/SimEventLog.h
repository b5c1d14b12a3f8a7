// Sim event log: keeps each entry's type, id and insertion strings with its
// text rendered from the catalogue (resources/), and can be made to fail.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/EventLog.h"
#include "platform/sim/SimKernel.h"

namespace zel::sim {

struct SimEventEntry {
    std::string source;
    std::uint16_t type = 0;
    std::uint16_t category = 0;
    std::uint32_t id = 0;
    std::vector<std::string> strings;
    std::string text;  // rendered, without the trailing CR LF
};

class SimEventLog final : public IEventLog {
public:
    explicit SimEventLog(SimKernel& kernel) : kernel_(kernel) {}

    EventSource RegisterEventSource(const char* sourceName) override;
    bool ReportEvent(EventSource source, std::uint16_t type, std::uint16_t category, std::uint32_t eventId,
                     std::uint16_t stringCount, const char* const* strings) override;
    bool DeregisterEventSource(EventSource source) override;

    void FailRegister(bool fail);  // RegisterEventSource returns null
    void FailReport(bool fail);    // ReportEvent returns false and keeps nothing

    std::vector<SimEventEntry> Entries() const;
    std::vector<std::uint32_t> Ids() const;
    std::vector<std::string> Texts() const;
    std::size_t OpenSources() const;  // registered and not yet deregistered
    void Clear();

private:
    SimKernel& kernel_;
    mutable std::mutex mutex_;
    bool failRegister_ = false;
    bool failReport_ = false;
    std::map<std::uintptr_t, std::string> sources_;
    std::vector<SimEventEntry> entries_;
};

}  // namespace zel::sim
