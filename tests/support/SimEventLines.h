// The sim event log's entries as short lines to compare. Header only: it
// needs zel_sim, which every test binary links and the support library does not.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/sim/SimEventLog.h"

namespace zel::test {

// Every entry as "<id> t<type> <%2> <%3>", e.g. "80000005 t2 0 OnClose".
inline std::vector<std::string> EventLines(const sim::SimEventLog& log) {
    std::vector<std::string> out;
    for (const sim::SimEventEntry& entry : log.Entries()) {
        char head[32];
        std::snprintf(head, sizeof head, "%08x t%u", entry.id, static_cast<unsigned>(entry.type));
        std::string line = head;
        for (std::size_t i = 1; i < entry.strings.size(); ++i) line += " " + entry.strings[i];
        out.push_back(line);
    }
    return out;
}

}  // namespace zel::test
