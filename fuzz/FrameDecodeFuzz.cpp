// The pendant frame decoder: any bytes, taken as a run of 14-byte frames, each
// decoded on the driver thread a second after the one before. Every frame of
// another kind than "from the pendant" and every error report is logged as
// one "CAN error" event; key and
// key-switch frames post exactly their message to the main thread; nothing
// else is posted.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/Messages.h"
#include "common/ServiceLog.h"
#include "link/PendantFrame.h"
#include "platform/sim/SimPlatform.h"
#include "service/ZelService.h"
#include "tests/support/WorkerTestView.h"

namespace {

using namespace zel;

constexpr ThreadId kMain = 2;
constexpr ThreadId kDriver = 3;

struct World {
    World() : service((RegisterServiceMessages(sim.queue), sim.platform)) {
        sim.kernel.EnsureQueue(kMain);
        sim.kernel.EnsureQueue(kDriver);
        service.mainThreadId = kMain;
        WorkerTestView::Adopt(service.driverThread, &service, kDriver);
    }
    sim::SimPlatform sim;
    CZelService service;
};

[[noreturn]] void Fail(const char* what, const PendantFrame& frame) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&frame);
    std::fprintf(stderr, "frame decode: %s; frame", what);
    for (std::size_t i = 0; i < sizeof frame; ++i) std::fprintf(stderr, " %02x", b[i]);
    std::fprintf(stderr, "\n");
    std::abort();
}

struct Expected {
    bool canError = false;
    MessageId message = 0;  // posted to the main thread, 0 for none
    WParam wParam = 0;
};

Expected Expect(const PendantFrame& f) {
    Expected e;
    if (f.kind != kFrameFromPendant) {
        e.canError = true;
    } else if (f.id == kFrameIdError) {
        e.canError = true;
    } else if (f.id == kFrameIdKey || f.id == kFrameIdKeyAlt) {
        e = {false, WM_ZelKey, f.data[0]};
    } else if (f.id == kFrameIdKeyHigh) {
        e = {false, WM_ZelKey, static_cast<std::uint8_t>(f.data[0] + kKeyHighOffset)};
    } else if (f.id == kFrameIdKeySwitch) {
        e = {false, WM_ZelSafety, (f.data[0] & kKeySwitchMask) != 0 ? 1u : 0u};
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    CDriverThread& thread = world.service.driverThread;
    for (std::size_t at = 0; at + kPendantFrameSize <= size; at += kPendantFrameSize) {
        PendantFrame frame;
        std::memcpy(&frame, data + at, kPendantFrameSize);
        world.sim.eventLog.Clear();
        // A second apart, so that the limit of one bad-frame line a second
        // lets each frame's own event through.
        world.sim.kernel.AdvanceMs(1001);
        WorkerTestView::Decode(thread, frame);

        const Expected expected = Expect(frame);
        std::size_t canErrors = 0;
        for (const auto& entry : world.sim.eventLog.Entries()) {
            if (entry.id == kEventCanError) ++canErrors;
        }
        if (canErrors != (expected.canError ? 1u : 0u)) Fail("CAN error events differ", frame);
        if (expected.message != 0 && frame.kind == kFrameFromPendant && frame.id == kFrameIdKeySwitch &&
            WorkerTestView::LastKeySwitch(thread) != frame.data[0]) {
            Fail("key-switch byte not stored", frame);
        }

        const auto posted = world.sim.kernel.PendingMessages(kMain);
        if (expected.message == 0
                ? !posted.empty()
                : posted.size() != 1 || posted[0].message != expected.message || posted[0].wParam != expected.wParam) {
            Fail("messages to the main thread differ", frame);
        }
        Message drop;
        while (world.sim.kernel.TakeMessage(kMain, drop, true)) {
        }
        while (world.sim.kernel.TakeMessage(kDriver, drop, true)) {
        }
        world.sim.kernel.ClearCalls();
    }
    return 0;
}
