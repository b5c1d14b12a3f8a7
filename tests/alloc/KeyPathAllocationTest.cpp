// No heap allocation on the key paths: from the completion of a pendant
// frame read to the last record of its key event, and for each peer message
// once a peer is connected. The core runs on the quiet platform, which
// allocates nothing itself, so every allocation counted is the core's.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bench/common/QuietPlatform.h"
#include "common/Messages.h"
#include "link/PendantFrame.h"
#include "net/PeerProtocol.h"
#include "service/ZelService.h"
#include "tests/alloc/AllocationCounter.h"
#include "tests/support/WorkerTestView.h"

namespace zel {
namespace {

using bench::QuietPlatform;

constexpr ThreadId kMain = 2;
constexpr ThreadId kDriver = 3;
constexpr std::uint8_t kRelease = 0x80;
constexpr std::uint8_t kCodeA = 63;       // 'a'
constexpr std::uint8_t kCodeEquals = 72;  // '=', Shift+0 on the German layout
constexpr std::uint8_t kCodeUp = 58;      // cursor up
constexpr std::uint8_t kCodeF9 = 1;

class KeyPath : public ::testing::Test {
protected:
    KeyPath() : service((RegisterServiceMessages(quiet), quiet.Get())) {}

    void SetUp() override {
        service.mainThreadId = kMain;
        CDriverThread& driver = service.driverThread;
        WorkerTestView::Adopt(driver, &service, kDriver);
        quiet.SetDevicePresent(kCanDevicePath);
        quiet.SetCurrentThread(kDriver);
        driver.BeginRun();
        WorkerTestView::PumpMessages(driver);
        WorkerTestView::StartSockets(driver);
        ASSERT_TRUE(quiet.ReadOutstanding()) << "the driver thread keeps a read outstanding on the link";
    }

    // The main thread's share: its message loop, which ends when the quiet
    // queue runs dry (GetMessage fails instead of blocking).
    void RunMain() {
        quiet.SetCurrentThread(kMain);
        service.MessageLoop();
    }

    // A frame read completing on the driver thread, through to the main
    // thread's records.
    void DeliverFrame(const PendantFrame& frame) {
        quiet.SetCurrentThread(kDriver);
        quiet.CompleteRead(&frame, kPendantFrameSize);
        WorkerTestView::PumpMessages(service.driverThread);
        RunMain();
    }

    // Bytes from the connected peer, one read notification per segment.
    void DeliverPeerSegments(const std::vector<std::vector<std::uint8_t>>& segments) {
        CZelSocket& socket = WorkerTestView::Socket(service.driverThread);
        for (const auto& segment : segments) {
            quiet.SetCurrentThread(kDriver);
            quiet.FeedPeer(segment.data(), segment.size());
            while (quiet.PeerBytesWaiting() > 0) {
                const std::size_t before = quiet.PeerBytesWaiting();
                socket.OnNotification(MakeSelectLParam(kFdRead, 0));
                if (quiet.PeerBytesWaiting() == before) break;
            }
            RunMain();
        }
    }

    void ConnectPeer() {
        CZelSocket& socket = WorkerTestView::Socket(service.driverThread);
        socket.handle = QuietPlatform::kPeerSocket;
        socket.state = SocketState::Connected;
    }

    QuietPlatform quiet;
    CZelService service;
};

struct FrameCase {
    const char* name;
    PendantFrame frame;
    KeyboardLayout layout;
};

const FrameCase kFrameCases[] = {
    {"letter press, US", MakeFrame(kFrameFromPendant, kFrameIdKey, 1, kCodeA), kLayoutUsEnglish},
    {"letter release, US", MakeFrame(kFrameFromPendant, kFrameIdKey, 1, kCodeA | kRelease), kLayoutUsEnglish},
    {"shifted character, German", MakeFrame(kFrameFromPendant, kFrameIdKey, 1, kCodeEquals), kLayoutGerman},
    {"shifted release, German", MakeFrame(kFrameFromPendant, kFrameIdKey, 1, kCodeEquals | kRelease), kLayoutGerman},
    {"high key frame", MakeFrame(kFrameFromPendant, kFrameIdKeyHigh, 1, kCodeF9 + 40), kLayoutUsEnglish},
    {"alternative key frame", MakeFrame(kFrameFromPendant, kFrameIdKeyAlt, 1, kCodeUp), kLayoutGerman},
    {"key switch on", MakeFrame(kFrameFromPendant, kFrameIdKeySwitch, 1, 0x20), kLayoutUsEnglish},
    {"key switch off", MakeFrame(kFrameFromPendant, kFrameIdKeySwitch, 1, 0x00), kLayoutUsEnglish},
};

TEST_F(KeyPath, FrameCompletionToLastRecordAllocatesNothing) {
    for (const FrameCase& c : kFrameCases) {
        SCOPED_TRACE(c.name);
        quiet.SetLayout(c.layout);
        const std::uint64_t recordsBefore = quiet.RecordsSent();
        alloc::AllocationWindow window;
        DeliverFrame(c.frame);
        const std::uint64_t allocations = window.Count();
        EXPECT_EQ(allocations, 0u) << window.FirstAllocation();
        EXPECT_GT(quiet.RecordsSent(), recordsBefore) << "the frame produced no record";
        EXPECT_TRUE(quiet.ReadOutstanding()) << "the next read was not started";
    }
}

struct PeerCase {
    const char* name;
    std::vector<std::vector<std::uint8_t>> segments;
};

const std::vector<PeerCase>& PeerCases() {
    static const std::vector<PeerCase> cases = {
        {"key message in one segment", {{kPeerTypeKey, kCodeA}}},
        {"key release split after the type byte", {{kPeerTypeKey}, {kCodeA | kRelease}}},
        {"key switch message", {{kPeerTypeKeySwitch, 0x30}}},
        {"two messages in one segment", {{kPeerTypeKey, kCodeUp, kPeerTypeKey, kCodeUp | kRelease}}},
        {"discarded long message, then a key", {{0x06, 1, 2, 3, 4, 5}, {6, 7, 8, 9, 10, 11, 12, kPeerTypeKey, kCodeA}}},
        {"discarded short message, then a key release", {{0x01, 0xAA, 0xBB, kPeerTypeKey, kCodeA | kRelease}}},
    };
    return cases;
}

TEST_F(KeyPath, PeerMessageOnceConnectedAllocatesNothing) {
    ConnectPeer();
    for (const PeerCase& c : PeerCases()) {
        SCOPED_TRACE(c.name);
        const std::uint64_t recordsBefore = quiet.RecordsSent();
        alloc::AllocationWindow window;
        DeliverPeerSegments(c.segments);
        const std::uint64_t allocations = window.Count();
        EXPECT_EQ(allocations, 0u) << window.FirstAllocation();
        EXPECT_GT(quiet.RecordsSent(), recordsBefore) << "the message produced no record";
        EXPECT_EQ(quiet.PeerBytesWaiting(), 0u) << "bytes were left unread";
    }
}

// The counter itself: an allocation inside a window is seen, so a zero above
// means none happened.
TEST(AllocationCounter, SeesAnAllocationInTheWindow) {
    alloc::AllocationWindow window;
    auto* p = new std::vector<int>(3);
    const std::uint64_t allocations = window.Count();
    delete p;
    EXPECT_GE(allocations, 2u);
    EXPECT_NE(window.FirstAllocation().find("bytes at"), std::string::npos);
}

}  // namespace
}  // namespace zel
