// The main loop's key rows: WM_ZelKey, WM_ZelSwitch, WM_ZelMouse and
// WM_ZelSafety, as posted by the driver thread and the peer socket. The loop
// runs on the test thread over messages queued before it starts.
#include <gtest/gtest.h>

#include "KeyHarness.h"
#include "common/Messages.h"
#include "common/Params.h"
#include "keys/Latches.h"
#include "service/ZelService.h"

namespace zel::test {
namespace {

// Feeds CZelService's message loop a fixed list of posted messages and compares the input records
// collected by the simulated platform with a short notation. ServiceLoop sets the order:
// registering the messages, filling in settings if a test needs them, Construct, then Run. The row
// tests post one message to a fresh service, while the later tests post sequences to check order,
// latches and mouse mode.
struct Posted {
    const MessageId* message;
    WParam wParam;
};

// Owns the simulated platform and the service built on it. Construct is a separate step so that a
// test can change the settings first, and it must come before Run, which needs both the service
// and the thread id.
class ServiceLoop {
public:
    ServiceLoop() { RegisterServiceMessages(sim.queue); }
    void Construct() {
        service.emplace(sim.platform);
        Message msg;
        sim.queue.PeekMessage(msg, kPmNoRemove);  // the queue exists from here
        thread = sim.kernel.CurrentThreadId();
    }
    // Posts the messages and a WM_QUIT, then runs the loop until it ends.
    void Run(std::initializer_list<Posted> messages) {
        for (const Posted& p : messages) ASSERT_TRUE(sim.queue.PostThreadMessage(thread, *p.message, p.wParam, 7));
        // Posted last so that the loop handles everything before it and then returns; without it
        // the loop would go on waiting for messages on the test thread.
        ASSERT_TRUE(sim.queue.PostThreadMessage(thread, kWmQuit, 0, 0));
        EXPECT_EQ(service->MessageLoop(), 0u);
    }

    sim::SimPlatform sim;
    // Declared after sim and so destroyed before it, which keeps the platform alive for as long as
    // the service uses it.
    std::optional<CZelService> service;
    ThreadId thread = 0;
};

struct RowCase {
    const char* name;
    // Points at the message id instead of copying it: the rows are built before any ServiceLoop
    // has registered the messages, and Run reads the id when it posts.
    const MessageId* message;
    WParam wParam;
    // The expected records in the KeyHarness notation, "+" for a press and "-" for a release; an
    // empty string means that nothing is sent.
    const char* records;
};

// Lets a failing case be printed by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const RowCase& c) { return out << c.name; }

class LoopRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(LoopRows, Records) {
    const RowCase& c = GetParam();
    ServiceLoop loop;
    loop.Construct();
    loop.Run({{c.message, c.wParam}});
    EXPECT_EQ(loop.sim.input.Lines(), KeyHarness::Expected(c.records, kLayoutUsEnglish));
}

// Key messages use the low byte only: 0x13F acts as 0x3F, a press of A, and bit 0x80 makes 0xBF
// its release. A switch message is a press when one of the bits in 0x70 is set, so 0x0F and 0x180
// are releases. A safety message counts as a whole value: 0x100 is a press although its low byte
// is 0.
INSTANTIATE_TEST_SUITE_P(
    Service, LoopRows,
    ::testing::Values(
        RowCase{"KeyPress", &WM_ZelKey, 0x3F, "+A"}, RowCase{"KeyRelease", &WM_ZelKey, 0xBF, "-A"},
        RowCase{"KeyHighBitsIgnored", &WM_ZelKey, 0x13F, "+A"},
        RowCase{"KeyReleaseHighBitsIgnored", &WM_ZelKey, 0xFFFFFFBF, "-A"},
        RowCase{"KeyCodeZeroAfterTruncation", &WM_ZelKey, 0x100, ""}, RowCase{"KeyOutOfRange", &WM_ZelKey, 0xDA, ""},
        RowCase{"Switch10", &WM_ZelSwitch, 0x10, "+oemE9"}, RowCase{"Switch20", &WM_ZelSwitch, 0x20, "+oemE9"},
        RowCase{"Switch40", &WM_ZelSwitch, 0x40, "+oemE9"}, RowCase{"Switch70", &WM_ZelSwitch, 0x70, "+oemE9"},
        RowCase{"Switch00", &WM_ZelSwitch, 0x00, "-oemE9"}, RowCase{"Switch0F", &WM_ZelSwitch, 0x0F, "-oemE9"},
        RowCase{"Switch80", &WM_ZelSwitch, 0x80, "-oemE9"}, RowCase{"Switch8F", &WM_ZelSwitch, 0x8F, "-oemE9"},
        RowCase{"SwitchAboveTheByte", &WM_ZelSwitch, 0x180, "-oemE9"}, RowCase{"Safety1", &WM_ZelSafety, 1, "+oemE9"},
        RowCase{"Safety2", &WM_ZelSafety, 2, "+oemE9"}, RowCase{"SafetyHigh", &WM_ZelSafety, 0x100, "+oemE9"},
        RowCase{"Safety0", &WM_ZelSafety, 0, "-oemE9"}, RowCase{"MouseNothing", &WM_ZelMouse, 1, ""},
        RowCase{"MouseNothingEither", &WM_ZelMouse, 0xFFFF, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceLoopKeys, ZelMouseTouchesNoInputOrKeyboard) {
    ServiceLoop loop;
    loop.Construct();
    // Drops the calls made while the service was built, so the counts cover the loop alone.
    loop.sim.kernel.ClearCalls();
    loop.Run({{&WM_ZelMouse, 3}, {&WM_ZelMouse, 0}});
    EXPECT_EQ(loop.sim.kernel.CountCalls("Input."), 0u);
    EXPECT_EQ(loop.sim.kernel.CountCalls("Keyboard."), 0u);
}

// Pendant and peer events interleave through the one queue in arrival order,
// each complete before the next.
TEST(ServiceLoopKeys, EventsInArrivalOrder) {
    ServiceLoop loop;
    loop.Construct();
    // 0x4E is key 78, the Shift latch, and 0xCE its release. The tapped Shift stays down through
    // the safety and switch messages, applies to A, and goes up only after A's release.
    loop.Run({{&WM_ZelKey, 0x4E},
              {&WM_ZelKey, 0xCE},
              {&WM_ZelSafety, 1},
              {&WM_ZelKey, 0x3F},
              {&WM_ZelSwitch, 0x00},
              {&WM_ZelKey, 0xBF}});
    EXPECT_EQ(loop.sim.input.Lines(), KeyHarness::Expected("+Shift +oemE9 +A -oemE9 -A -Shift", kLayoutUsEnglish));
    EXPECT_EQ(loop.service->keyTable.Latches().shiftKey.latchState, LatchState::Idle);
}

TEST(ServiceLoopKeys, MouseSettingsReadWhenTheServiceIsBuilt) {
    ServiceLoop loop;
    loop.sim.settings.SetDword(kParameterKeyPath, "ZELMouse", 1);
    loop.sim.settings.SetDword(kParameterKeyPath, "MouseSpeed0", 4);
    // The service reads the mouse settings here, so speed 4 is in and the 9 stored below has no
    // effect.
    loop.Construct();
    EXPECT_TRUE(loop.service->mouseSettings.enabled);
    loop.sim.settings.SetDword(kParameterKeyPath, "MouseSpeed0", 9);  // too late
    // Symbol held, Enter tapped: mouse mode on; then the cursor key moves.
    loop.Run({{&WM_ZelKey, 57},
              {&WM_ZelKey, 42},
              {&WM_ZelKey, 42 | 0x80},
              {&WM_ZelKey, 57 | 0x80},
              {&WM_ZelKey, 74},
              {&WM_ZelKey, 74 | 0x80}});
    // The single move comes from the press of key 74. Neither the Symbol and Enter chord nor the
    // cursor key's release sends a record.
    EXPECT_EQ(loop.sim.input.Lines(), KeyHarness::Expected("move:4,0", kLayoutUsEnglish));
}

TEST(ServiceLoopKeys, TheServiceTableHoldsItsLatches) {
    ServiceLoop loop;
    loop.Construct();
    // Compares addresses, not contents: the slot must be the very latch that Latches() exposes, or
    // key events would change a state that the rest of the service does not see.
    EXPECT_EQ(loop.service->keyTable.Slot(78), &loop.service->keyTable.Latches().shiftKey);
    EXPECT_EQ(loop.service->keyTable.Slot(57), &loop.service->keyTable.Latches().symbolKey);
    EXPECT_EQ(loop.service->keyTable.Slot(10), &loop.service->keyTable.Latches().windowKey);
    EXPECT_EQ(loop.service->keyTable.OwnedCount(), 86);
}

}  // namespace
}  // namespace zel::test
