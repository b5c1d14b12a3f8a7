// The input batch: record contents, delivery one record per SendInput with a
// 1 ms pause after each, the desktop switch around each flush, capacity 16,
// and no heap allocation.
#include <gtest/gtest.h>

#include <functional>

#include "KeyHarness.h"
#include "keys/InputBatch.h"
#include "tests/alloc/AllocationCounter.h"

namespace zel::test {
namespace {

// Checks how a batch turns key and mouse additions into records and how it hands them to the
// system. A batch opens the input desktop when it is built, collects records, sends them when the
// sixteenth is added or when it is destroyed, and then closes the desktop. The tests therefore put
// the batch in an inner block and look at the simulation's records and call log after the block
// has ended. The last test swaps in facilities that do no work of their own, to count heap
// allocations.
struct BatchRow {
    const char* name;
    // Runs on a fresh batch and should add one record at most, since the row has room for a single
    // line.
    std::function<void(CInputBatch&)> add;
    const char* line;  // "" when nothing is added
};

// Lets a failing test print the row's name; without it GoogleTest has no readable form for this
// struct.
std::ostream& operator<<(std::ostream& out, const BatchRow& row) { return out << row.name; }

class BatchRecords : public ::testing::TestWithParam<BatchRow> {};

TEST_P(BatchRecords, Line) {
    const BatchRow& row = GetParam();
    sim::SimPlatform sim;
    {
        CInputBatch batch(sim.platform, kLayoutUsEnglish);
        row.add(batch);
        // Must be read before the block ends, because the destructor sends the records.
        EXPECT_EQ(batch.Count(), std::string(row.line).empty() ? 0 : 1);
    }
    // An empty line has to become an empty list; a list holding one empty string would not match
    // an input log without records.
    const std::vector<std::string> expected =
        std::string(row.line).empty() ? std::vector<std::string>{} : std::vector<std::string>{row.line};
    EXPECT_EQ(sim.input.Lines(), expected);
    for (const InputRecord& record : sim.input.Sent()) {
        // The type tells which part of the record is filled in, so only that part may be examined.
        if (record.type == kInputKeyboard) {
            EXPECT_EQ(record.ki.time, 0u);
            EXPECT_EQ(record.ki.dwExtraInfo, 0u);
        } else {
            EXPECT_EQ(record.mi.time, 0u);
            EXPECT_EQ(record.mi.dwExtraInfo, 0u);
            EXPECT_EQ(record.mi.mouseData, 0u);
        }
    }
}

// A release adds 0x80 to the scan code, so 0x1e becomes 0x9e. In the key flags 1 means extended
// and 2 means release, giving 3 for an extended release. AddKey drops a key without a scan code,
// while AddOemKey sends one with scan code 0. Each button's up flag is twice its down flag, such
// as 0x0002 and 0x0004 for the left one, and button numbers outside 0 to 2 add nothing.
INSTANTIATE_TEST_SUITE_P(
    Batch, BatchRecords,
    ::testing::Values(
        BatchRow{"KeyPress", [](CInputBatch& b) { b.AddKey(0x41, false, true); },
                 "key vk=0x41 scan=0x001e flags=0x0000"},
        BatchRow{"KeyRelease", [](CInputBatch& b) { b.AddKey(0x41, false, false); },
                 "key vk=0x41 scan=0x009e flags=0x0002"},
        BatchRow{"ExtendedPress", [](CInputBatch& b) { b.AddKey(0x41, true, true); },
                 "key vk=0x41 scan=0x001e flags=0x0001"},
        BatchRow{"ExtendedRelease", [](CInputBatch& b) { b.AddKey(0x41, true, false); },
                 "key vk=0x41 scan=0x009e flags=0x0003"},
        BatchRow{"F24ScanCode", [](CInputBatch& b) { b.AddKey(0x87, false, true); },
                 "key vk=0x87 scan=0x0076 flags=0x0000"},
        BatchRow{"NoScanForVk0", [](CInputBatch& b) { b.AddKey(0, true, true); }, ""},
        BatchRow{"NoScanForOemKey", [](CInputBatch& b) { b.AddKey(0x95, false, true); }, ""},
        BatchRow{"OemKeyPress", [](CInputBatch& b) { b.AddOemKey(0xE9, false, true); },
                 "key vk=0xe9 scan=0x0000 flags=0x0000"},
        BatchRow{"OemKeyRelease", [](CInputBatch& b) { b.AddOemKey(0xE9, false, false); },
                 "key vk=0xe9 scan=0x0000 flags=0x0002"},
        BatchRow{"OemKeyExtended", [](CInputBatch& b) { b.AddOemKey(0x41, true, true); },
                 "key vk=0x41 scan=0x0000 flags=0x0001"},
        BatchRow{"LeftDown", [](CInputBatch& b) { b.AddMouseButton(true, 0); }, "mouse dx=0 dy=0 data=0 flags=0x0002"},
        BatchRow{"LeftUp", [](CInputBatch& b) { b.AddMouseButton(false, 0); }, "mouse dx=0 dy=0 data=0 flags=0x0004"},
        BatchRow{"MiddleDown", [](CInputBatch& b) { b.AddMouseButton(true, 1); },
                 "mouse dx=0 dy=0 data=0 flags=0x0020"},
        BatchRow{"MiddleUp", [](CInputBatch& b) { b.AddMouseButton(false, 1); }, "mouse dx=0 dy=0 data=0 flags=0x0040"},
        BatchRow{"RightDown", [](CInputBatch& b) { b.AddMouseButton(true, 2); }, "mouse dx=0 dy=0 data=0 flags=0x0008"},
        BatchRow{"RightUp", [](CInputBatch& b) { b.AddMouseButton(false, 2); }, "mouse dx=0 dy=0 data=0 flags=0x0010"},
        BatchRow{"Button3Nothing", [](CInputBatch& b) { b.AddMouseButton(true, 3); }, ""},
        BatchRow{"ButtonNegativeNothing", [](CInputBatch& b) { b.AddMouseButton(true, -1); }, ""},
        BatchRow{"MoveLeft", [](CInputBatch& b) { b.AddMouseMove(-3, 0); }, "mouse dx=-3 dy=0 data=0 flags=0x0001"},
        BatchRow{"MoveDiagonal", [](CInputBatch& b) { b.AddMouseMove(10, -10); },
                 "mouse dx=10 dy=-10 data=0 flags=0x0001"}),
    [](const auto& info) { return std::string(info.param.name); });

// The call log of the input and threads facilities, results cut off.
std::vector<std::string> DeliveryCalls(const sim::SimKernel& kernel) {
    std::vector<std::string> calls;
    for (const std::string& call : kernel.Calls()) {
        // rfind with start position 0 matches only at the beginning of the text, so these are
        // prefix tests.
        if (call.rfind("Input.", 0) == 0 || call.rfind("Threads.Sleep", 0) == 0) {
            calls.push_back(call.substr(0, call.find(" ->")));
        }
    }
    return calls;
}

// The desktop is opened and closed even when nothing was added, but the thread is never moved to
// it. Two calls in the log are therefore the whole life of an empty batch.
TEST(Batch, EmptyBatchSwitchesNoDesktopAndSleepsNot) {
    sim::SimPlatform sim;
    { CInputBatch batch(sim.platform, kLayoutUsEnglish); }
    const std::vector<std::string> calls = DeliveryCalls(sim.kernel);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "Input.OpenInputDesktop 0x0 0 0x400001ef");
    // The handle's value varies, so only the text up to 0x is compared.
    EXPECT_EQ(calls[1].rfind("Input.CloseDesktop 0x", 0), 0u);
    EXPECT_EQ(sim.kernel.CountCalls("Threads.Sleep"), 0u);
    EXPECT_EQ(sim.input.OpenDesktops(), 0u);
    // The simulated clock has not moved, which confirms that no time was spent pausing.
    EXPECT_EQ(sim.kernel.Now(), 0);
}

// The expected log fixes the order: the thread's own desktop is fetched before the switch, so that
// it can be put back after the last pause and before the handle is closed.
TEST(Batch, EachRecordAloneOnTheInputDesktopThenOneMillisecond) {
    sim::SimPlatform sim;
    {
        CInputBatch batch(sim.platform, kLayoutUsEnglish);
        batch.AddKey(0x41, false, true);
        batch.AddMouseMove(1, 2);
        batch.AddKey(0x41, false, false);
    }
    std::vector<std::string> calls = DeliveryCalls(sim.kernel);
    // Handles vary; keep the call names and the record texts.
    for (std::string& call : calls) {
        // SendInput entries stay whole because their text holds the record; the others are cut at
        // the first space, which drops the arguments.
        if (call.rfind("Input.SendInput", 0) != 0) call = call.substr(0, call.find(' '));
    }
    EXPECT_EQ(calls,
              (std::vector<std::string>{"Input.OpenInputDesktop", "Input.GetThreadDesktop", "Input.SetThreadDesktop",
                                        "Input.SendInput 1 key vk=0x41 scan=0x001e flags=0x0000", "Threads.Sleep",
                                        "Input.SendInput 1 mouse dx=1 dy=2 data=0 flags=0x0001", "Threads.Sleep",
                                        "Input.SendInput 1 key vk=0x41 scan=0x009e flags=0x0002", "Threads.Sleep",
                                        "Input.SetThreadDesktop", "Input.CloseDesktop"}));
    EXPECT_EQ(sim.kernel.CountCalls("Threads.Sleep 1"), 3u);
    // Three records with a pause of 1 ms after each make 3 ms, including the one after the last
    // record.
    EXPECT_EQ(sim.kernel.Now(), 3 * sim::kTicksPerMs);
    for (const auto& delivery : sim.input.Deliveries()) EXPECT_TRUE(delivery.onInputDesktop);
    // The thread is back on its own desktop and the handle closed.
    EXPECT_EQ(sim.input.GetThreadDesktop(sim.kernel.CurrentThreadId()), sim.input.OwnDesktop());
    EXPECT_EQ(sim.input.OpenDesktops(), 0u);
}

// The flush happens inside the add that fills the batch, not at the start of the next one. The dx
// and dy values carry the index, so the final comparison also proves that the order survives the
// flush.
TEST(Batch, SeventeenAddsDeliverSixteenThenOne) {
    sim::SimPlatform sim;
    std::vector<std::string> expected;
    {
        CInputBatch batch(sim.platform, kLayoutUsEnglish);
        for (int i = 0; i < 17; ++i) {
            batch.AddMouseMove(i, -i);
            expected.push_back("mouse dx=" + std::to_string(i) + " dy=" + std::to_string(-i) + " data=0 flags=0x0001");
            // Indexes 0 to 14 are the first fifteen adds, during which nothing may be sent yet.
            if (i < 15) {
                EXPECT_EQ(sim.input.SentCount(), 0u) << "after add " << i + 1;
            }
            // Index 15 is the sixteenth add: all sixteen records are out and the batch is empty
            // again when the call returns.
            if (i == 15) {
                EXPECT_EQ(sim.input.SentCount(), 16u);
                EXPECT_EQ(batch.Count(), 0);
            }
        }
        // The seventeenth record waits here until the destructor sends it.
        EXPECT_EQ(batch.Count(), 1);
        EXPECT_EQ(sim.input.SentCount(), 16u);
    }
    EXPECT_EQ(sim.input.Lines(), expected);
    // The space after the 1 keeps a record count such as 16 from matching, so this proves that
    // records are sent singly.
    EXPECT_EQ(sim.kernel.CountCalls("Input.SendInput 1 "), 17u);
    EXPECT_EQ(sim.kernel.CountCalls("Threads.Sleep 1"), 17u);
    // Two flushes, each switched to the input desktop and back.
    EXPECT_EQ(sim.kernel.CountCalls("Input.SetThreadDesktop"), 4u);
    EXPECT_EQ(sim.kernel.CountCalls("Input.GetThreadDesktop"), 2u);
    // The desktop is opened once for the life of the batch; only the switching to it is repeated
    // for each flush.
    EXPECT_EQ(sim.kernel.CountCalls("Input.OpenInputDesktop"), 1u);
    EXPECT_EQ(sim.kernel.CountCalls("Input.CloseDesktop"), 1u);
}

// Adds 16 and 32 each trigger a flush, which leaves the batch empty for its destructor. Two
// flushes with two switches each give the four SetThreadDesktop calls; a fifth would mean that the
// destructor flushed an empty batch.
TEST(Batch, ThirtyTwoAddsDeliverTwoFullBatchesAndNothingAtTheEnd) {
    sim::SimPlatform sim;
    {
        CInputBatch batch(sim.platform, kLayoutUsEnglish);
        // The codes run from 0xE0 to 0xEF twice. AddOemKey takes them without needing a scan code,
        // so each call adds a record.
        for (int i = 0; i < 32; ++i) batch.AddOemKey(static_cast<std::uint8_t>(0xE0 + i % 16), false, true);
        EXPECT_EQ(sim.input.SentCount(), 32u);
    }
    EXPECT_EQ(sim.input.SentCount(), 32u);
    EXPECT_EQ(sim.kernel.CountCalls("Input.SetThreadDesktop"), 4u);
}

// A failed open leaves a null handle, which the batch still passes to SetThreadDesktop and
// CloseDesktop. Both calls fail without stopping delivery, and the records leave from the desktop
// the thread is already on.
TEST(Batch, WithoutTheInputDesktopRecordsGoFromTheThreadsOwn) {
    sim::SimPlatform sim;
    sim.input.FailOpenInputDesktop(true);
    {
        CInputBatch batch(sim.platform, kLayoutUsEnglish);
        batch.AddKey(0x41, false, true);
        batch.AddKey(0x41, false, false);
    }
    // Asserted first, because the loop below would pass on an empty list.
    ASSERT_EQ(sim.input.Deliveries().size(), 2u);
    for (const auto& delivery : sim.input.Deliveries()) EXPECT_FALSE(delivery.onInputDesktop);
    EXPECT_EQ(sim.kernel.CountCalls("Input.SetThreadDesktop 0x0 failed"), 1u);
    EXPECT_EQ(sim.kernel.CountCalls("Input.CloseDesktop 0x0 failed"), 1u);
    EXPECT_EQ(sim.kernel.CountCalls("Threads.Sleep 1"), 2u);
}

// Each record is tried exactly once and its pause is kept. Three attempts are logged while none
// counts as sent, and the desktop is still closed at the end.
TEST(Batch, FailedSendInputStillSendsTheRest) {
    sim::SimPlatform sim;
    sim.input.FailSendInput(true);
    {
        CInputBatch batch(sim.platform, kLayoutUsEnglish);
        batch.AddKey(0x41, false, true);
        batch.AddKey(0x41, false, false);
        batch.AddMouseMove(1, 1);
    }
    EXPECT_EQ(sim.kernel.CountCalls("Input.SendInput 1 "), 3u);
    EXPECT_EQ(sim.kernel.CountCalls("Threads.Sleep 1"), 3u);
    EXPECT_EQ(sim.input.SentCount(), 0u);
    EXPECT_EQ(sim.input.OpenDesktops(), 0u);
}

// The same virtual key, 0x5A for Z, gives scan code 0x2c in one batch and 0x15 in the other.
// Separate blocks let the first batch deliver before the second is built, which fixes the order of
// the two lines.
TEST(Batch, ScanCodesComeFromTheBatchLayout) {
    sim::SimPlatform sim;
    {
        CInputBatch us(sim.platform, kLayoutUsEnglish);
        us.AddKey(0x5A, false, true);
    }
    {
        CInputBatch de(sim.platform, kLayoutGerman);
        de.AddKey(0x5A, false, true);
    }
    EXPECT_EQ(sim.input.Lines(), (std::vector<std::string>{"key vk=0x5a scan=0x002c flags=0x0000",
                                                           "key vk=0x5a scan=0x0015 flags=0x0000"}));
}

// Facilities that allocate nothing themselves, so that the count is the
// batch's own.
class QuietInput final : public IInput {
public:
    // The handle is non-null and differs from the thread's own desktop below, so the batch sees an
    // ordinary successful open.
    DesktopHandle OpenInputDesktop(std::uint32_t, bool, std::uint32_t) override { return DesktopHandle(5); }
    bool CloseDesktop(DesktopHandle) override { return true; }
    DesktopHandle GetThreadDesktop(ThreadId) override { return DesktopHandle(6); }
    bool SetThreadDesktop(DesktopHandle) override { return true; }
    // Reports all records as accepted and keeps only their number; storing them could allocate and
    // spoil the count.
    std::uint32_t SendInput(std::uint32_t count, const InputRecord*) override {
        sent += count;
        return count;
    }
    std::uint32_t sent = 0;
};

// Answers from the layout tables directly, without the call log that the simulated keyboard writes
// to. The lookups need a layout that FindKeyboardLayout knows.
class QuietKeyboard final : public IKeyboard {
public:
    std::int16_t GetKeyState(int) override { return 0; }
    WindowHandle GetForegroundWindow() override { return WindowHandle(); }
    ThreadId GetWindowThreadProcessId(WindowHandle, std::uint32_t*) override { return 0; }
    KeyboardLayout GetKeyboardLayout(ThreadId) override { return kLayoutUsEnglish; }
    std::int16_t VkKeyScanEx(char c, KeyboardLayout l) override { return LayoutVkKeyScan(*FindKeyboardLayout(l), c); }
    std::uint32_t MapVirtualKeyEx(std::uint32_t code, std::uint32_t type, KeyboardLayout l) override {
        return LayoutMapVirtualKey(*FindKeyboardLayout(l), code, type);
    }
    std::int32_t KeyCharacter(std::uint8_t vk, std::uint16_t m, bool caps, KeyboardLayout l) override {
        return LayoutKeyCharacter(*FindKeyboardLayout(l), vk, m, caps);
    }
};

class QuietThreads final : public IThreads {
public:
    ThreadHandle CreateThread(ThreadStartRoutine, void*, ThreadId*) override { return ThreadHandle(); }
    bool SetThreadPriority(ThreadHandle, int) override { return true; }
    bool SetPriorityClass(std::uint32_t) override { return true; }
    // No thread is ever created here, so there is nothing that a wait could succeed on.
    std::uint32_t WaitForThread(ThreadHandle, std::uint32_t) override { return kWaitFailed; }
    bool CloseThread(ThreadHandle) override { return true; }
    ThreadId GetCurrentThreadId() override { return 7; }
    // Adds the time up without waiting, so the test can check the pauses and still finish at once.
    void Sleep(std::uint32_t ms) override { slept += ms; }
    std::uint32_t slept = 0;
};

TEST(Batch, NoHeapAllocation) {
    sim::SimPlatform sim;
    QuietInput input;
    QuietKeyboard keyboard;
    QuietThreads threads;
    // The initialisers go by position and must follow the order of Platform's members. Only
    // threads, input and keyboard are replaced; the rest come from the simulation.
    Platform platform{threads,  sim.queue,    sim.timers,   sim.devices,   sim.sockets, input,
                      keyboard, sim.settings, sim.eventLog, sim.processes, sim.clock,   sim.serviceManager};
    alloc::AllocationWindow window;
    {
        CInputBatch batch(platform, kLayoutUsEnglish);
        // Twenty alternating presses and releases pass the capacity of 16. Together with the two
        // mouse records this covers both ways of delivery: 16 records in a flush during the adds
        // and 6 from the destructor.
        for (int i = 0; i < 20; ++i) batch.AddKey(0x41, false, i % 2 == 0);
        batch.AddMouseButton(true, 0);
        batch.AddMouseMove(1, 1);
    }
    // Read after the block, so the destructor's flush is part of the count. On failure the message
    // shows the first allocation.
    EXPECT_EQ(window.Count(), 0u) << window.FirstAllocation();
    EXPECT_EQ(input.sent, 22u);
    // 22 records at 1 ms each.
    EXPECT_EQ(threads.slept, 22u);
}

}  // namespace
}  // namespace zel::test
