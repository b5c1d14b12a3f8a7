// The pendant link's worker thread: opens the drivers, chooses the link,
// reads and decodes pendant frames, writes display commands, runs the
// pendant start-up sequence and reconnects. Everything here runs on the
// driver thread; the completion routines run there too, inside its
// alertable wait.
#pragma once

#include <cstdint>

#include "link/Backoff.h"
#include "link/Driver.h"
#include "link/PendantDevices.h"
#include "link/PendantFrame.h"
#include "link/WaitableTimer.h"
#include "link/ZelThread.h"
#include "platform/Platform.h"

namespace zel {

class CZelArpThread;

inline constexpr const char* kInitTimerName = "XNB_ZelService_InitDelay";

inline constexpr int kWriteRingSize = 16;
inline constexpr std::uint32_t kLoopWaitMs = 1000;
inline constexpr std::uint32_t kResumeReconnectDelayMs = 30000;
// A reconnect after a failed read: the first at once, each further one
// later, doubling from 100 ms to 5 s; a link that lived 10 s starts over.
inline constexpr std::uint32_t kReconnectStepMs = 100;
inline constexpr std::uint32_t kReconnectLimitMs = 5000;
inline constexpr std::uint32_t kSteadyLinkMs = 10000;
// Without a pendant link the drivers are tried again after 2 s, then after
// twice as long each time up to 30 s, until a link comes up.
inline constexpr std::uint32_t kRetryConnectMs = 2000;
inline constexpr std::uint32_t kRetryConnectLimitMs = 30000;
// A device that appeared is tried this much later, once the entry is
// complete (a socket listens only after it was made) and a burst of
// notices has passed.
inline constexpr std::uint32_t kArrivalSettleMs = 100;
// The longest wait while a key or key-switch message waits for room in the
// main thread's queue.
inline constexpr std::uint32_t kHeldPostRetryMs = 5;
// The most messages one pump handles before the turn runs the completions
// that came meanwhile and looks at the stop: a peer that keeps the queue full
// must not hold back pendant frames or the quit.
inline constexpr int kPumpBatch = 64;

// The pendant start-up sequence's states, numbered 0 to 6 in order.
enum class InitState : std::int32_t {
    Begun = 0,              // left at once by the first step
    FirstDelay = 1,         // 500 ms
    WaitingForPendant = 2,  // until the pendant's connected frame
    ConnectedDelay = 3,     // 500 ms
    ShortDelay = 4,         // 200 ms
    LastDelay = 5,          // 500 ms
    Done = 6,               // final
};

class CDriverThread : public CZelThread {
public:
    // addressPass: the address reachability pass this thread's loop starts
    // (through the CAN device); null for none.
    explicit CDriverThread(Platform& platform, CZelArpThread* addressPass = nullptr);
    ~CDriverThread() override;

    std::uint32_t Run() override;
    // Run, in two parts: the start (queue, connect, first listen) and one turn
    // of the loop (wait, poll, timer step, pump). Run is BeginRun and then
    // LoopTurn while running.
    void BeginRun();
    void LoopTurn();
    // At the end of Run, on this thread: closes the devices (with their
    // "driver closed" events) and the socket, and cleans up Windows Sockets,
    // so that nothing is left for the process exit. Does nothing the second
    // time.
    void CloseLink();

private:
    friend struct WorkerTestView;
    struct PumpRow;
    static const PumpRow kPumpRows[];
    struct FrameRow;
    static const FrameRow kFrameRows[];

    void Connect();
    // Tries the pendant drivers again while there is no link: devices that
    // stay absent write no further event, open ones are left as they are.
    void RetryConnect();
    bool ProbeNuvLink();
    // Handles at most kPumpBatch messages; when more remain, runs the
    // completion routines that are due (an alertable wait without time-out)
    // and returns, so the loop sees a stop and the next turn goes on.
    void PumpMessages();

    // Frame exchange.
    void StartRead();
    static void OnReadComplete(std::uint32_t errorCode, std::uint32_t bytesTransferred, Overlapped* overlapped);
    void DecodeFrame();
    // Whether the first `bytes` bytes of readFrame hold everything its
    // decoding reads; the bytes after them are set to 0.
    bool HoldsDecodableFrame(std::uint32_t bytes);
    void LogFrameError();
    void LogErrorByte();
    void OnKeyFrame();
    void OnKeyHighFrame();
    void OnKeySwitchFrame();
    void ReportKeySwitch();
    // Posts a decoded frame's key (or key-switch flag) to the main thread;
    // when its queue refuses it, the message is held and the next read waits.
    void PostFrameMessage(bool isKey, std::uint8_t value);
    // Offers the held frame message again; once it went, the next read starts.
    void RetryHeldFrameMessage();
    bool HoldsPost() const {
        return frameMessageHeld || socket.HoldsMessage() || linkHeld_.Releasing() || PeerReleasing();
    }
    // The pendant link went (a failed read, a reconnect): what its keys and
    // key switch hold down is let up, after a decoded message of that link
    // still waiting for the main thread.
    void LetGoOfLink();
    void LetGoOfLinkKeys();
    void QueueFrame(std::uint16_t id, std::uint8_t length, std::uint8_t value);
    void SetContrast(WParam level);
    void SetBrightness(WParam level);
    void StartWrite();
    static void OnWriteComplete(std::uint32_t errorCode, std::uint32_t bytesTransferred, Overlapped* overlapped);
    void AdvanceWrite();

    // Start-up sequence.
    void BeginInit();
    void InitStep();
    void OnPendantConnected();

    bool PostToSelf(MessageId message, WParam wParam = 0);
    std::uint32_t LoopWaitMs();
    void CheckResumeDelay();
    // After the devices are opened: picks the link and starts it, or arms
    // the next retry when there is none. True when a link came up.
    bool ChooseLink();
    std::int64_t DueIn(std::uint32_t ms);
    bool IsDue(std::int64_t due);
    void CheckReconnectDue();
    void ReconnectAfterFailedRead();
    static void OnDeviceArrival(void* context);
    void ReplaceInFullRing(std::uint16_t id, std::uint8_t length, std::uint8_t value);

    // Pump rows.
    void OnZelSelectMessage(const Message& msg);
    void OnListenMessage(const Message& msg);
    void OnReconnectMessage(const Message& msg);
    void OnNextReadMessage(const Message& msg);
    void OnNextWriteMessage(const Message& msg);
    void OnSetContrastMessage(const Message& msg);
    void OnSetBrightMessage(const Message& msg);
    void OnGetKeySwitchMessage(const Message& msg);
    void OnInitDelayMessage(const Message& msg);
    void OnPowerBroadcastMessage(const Message& msg);
    void OnQuitMessage(const Message& msg);
    void OnReloadMessage(const Message& msg);

    CZelArpThread* const addressPass_;
    CDriver canDevice;
    CDriver nuvDevice;
    CDriver* activeLink = nullptr;
    CDriver filterDevice;
    Overlapped readOverlapped{};
    PendantFrame readFrame{};
    Overlapped writeOverlapped{};
    PendantFrame writeRing[kWriteRingSize]{};
    std::int32_t writeHead = 0;
    std::int32_t writeCount = 0;
    CWaitableTimer initTimer;
    bool running = false;
    InitState initState = InitState::Begun;

    // Bookkeeping of the outstanding I/O, so that a completion belonging to
    // a handle Connect has closed starts nothing, and so that there is never
    // more than one read into readFrame or one write from the ring head.
    bool readPending = false;                 // a read is outstanding on activeLink
    std::uint32_t staleReads = 0;             // completions still to come for closed handles
    bool nextReadPosted = false;              // "WM_NextRead" waits in the queue
    std::uint32_t lastReadBytes = 0;          // bytes transferred by the last read
    CHeldInput linkHeld_{MainInput::Safety};  // what the pendant link holds down
    bool frameMessageHeld = false;            // a decoded frame's message waits for the main thread
    bool heldFromGoneLink_ = false;           // ... and it was decoded from a link that went since
    MainInput heldInput = MainInput::Key;     // a key, or the key-switch flag
    std::uint8_t heldValue = 0;               // its key code, or 1/0 for the flag
    bool writePending = false;                // a write from the ring head is outstanding
    // Counter value at which the reconnect after a resume is due; 0 for none.
    std::int64_t resumeReconnectDue = 0;

    // Reconnects after failed reads, and retries while there is no link.
    bool readFailed = false;     // the "WM_Reconnect" waiting comes from a failed read
    std::int64_t linkSince = 0;  // counter value when the link came up
    CBackoff reconnectBackoff{0, kReconnectStepMs, kReconnectLimitMs};
    std::int64_t reconnectDue = 0;  // counter value of a postponed reconnect; 0 for none
    CBackoff retryBackoff{kRetryConnectMs, kRetryConnectMs, kRetryConnectLimitMs};
    std::int64_t retryDue = 0;    // counter value of the next retry; 0 for none
    bool arrivalSeen = false;     // the platform noticed a device that may be new
    std::int64_t arrivalDue = 0;  // counter value of the retry that follows a notice; 0 for none
};

}  // namespace zel
