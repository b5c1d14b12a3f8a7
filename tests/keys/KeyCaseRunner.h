// A table-driven key case: the context, the events, the records expected and,
// where it matters, the latch states afterwards.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "KeyHarness.h"
#include "keys/Latches.h"

namespace zel::test {

struct KeyCase {
    const char* name;
    const char* setup;
    const char* events;
    const char* records;
    int shiftState = -1;  // -1: not checked
    int symbolState = -1;
};

inline std::ostream& operator<<(std::ostream& out, const KeyCase& c) { return out << c.name; }

inline std::string CaseName(const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; }

inline void RunKeyCase(const KeyCase& c) {
    KeyHarness harness;
    harness.Setup(c.setup);
    const KeyboardLayout layout = harness.Layout();
    harness.Run(c.events);
    EXPECT_EQ(harness.Lines(), KeyHarness::Expected(c.records, layout))
        << "setup: " << c.setup << "\nevents: " << c.events;
    if (c.shiftState >= 0) {
        EXPECT_EQ(harness.Latches().shiftKey.latchState, static_cast<LatchState>(c.shiftState)) << "shift latch";
    }
    if (c.symbolState >= 0) {
        EXPECT_EQ(harness.Latches().symbolKey.latchState, static_cast<LatchState>(c.symbolState)) << "symbol latch";
    }
}

}  // namespace zel::test
