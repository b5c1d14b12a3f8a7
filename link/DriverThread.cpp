#include "link/DriverThread.h"

#include "common/Messages.h"
#include "common/ServiceLog.h"
#include "link/ArpThread.h"

namespace zel {

CDriverThread::CDriverThread(Platform& platform, CZelArpThread* addressPass)
    : CZelThread(platform),
      addressPass_(addressPass),
      canDevice(platform, kCanDevicePath),
      nuvDevice(platform, kNuvDevicePath),
      filterDevice(platform, kFilterDevicePath),
      initTimer(platform.timers, kInitTimerName) {}

CDriverThread::~CDriverThread() {
    canDevice.Close();
    nuvDevice.Close();
    filterDevice.Close();
}

bool CDriverThread::PostToSelf(MessageId message, WParam wParam) {
    return platform.queue.PostThreadMessage(GetThreadId(), message, wParam, 0);
}

std::uint32_t CDriverThread::Run() {
    BeginRun();
    while (running) {
        LoopTurn();
    }
    CloseLink();
    return 0;
}

void CDriverThread::CloseLink() {
    activeLink = nullptr;
    canDevice.Close();
    nuvDevice.Close();
    filterDevice.Close();
    TeardownSockets();
}

void CDriverThread::BeginRun() {
    Message peeked;
    platform.queue.PeekMessage(peeked, kPmNoRemove);  // creates this thread's queue
    platform.devices.NotifyArrivals(&CDriverThread::OnDeviceArrival, this);
    Connect();
    running = true;
    PostToSelf(WM_Listen);
}

void CDriverThread::LoopTurn() {
    // Without a timer the wait still waits for messages and completions.
    const TimerHandle waitHandles[1] = {initTimer.handle};
    const std::uint32_t count = initTimer.HoldsTimer() ? 1 : 0;
    const std::uint32_t r =
        platform.queue.MsgWaitForMultipleObjectsEx(count, waitHandles, LoopWaitMs(), kQsAllInput, kMwmoAlertable);
    if (addressPass_ != nullptr) {
        addressPass_->Poll(canDevice);
    }
    CheckResumeDelay();
    CheckReconnectDue();
    if (count == 1 && r == kWaitObject0) {
        InitStep();
    }
    RetryHeldFrameMessage();
    socket.RetryHeldMessage();
    PumpMessages();
    PollSockets();
}

// The wait never outlasts a pending resume reconnect, a postponed reconnect
// or a retry (after a notice or not), so each comes on time without the loop ever blocking for it;
// a message held for the main thread is offered again after a few
// milliseconds.
std::uint32_t CDriverThread::LoopWaitMs() {
    std::uint32_t wait = HoldsPost() ? kHeldPostRetryMs : kLoopWaitMs;
    const std::int64_t dues[] = {resumeReconnectDue, reconnectDue, retryDue, arrivalDue, socket.PeerMessageDue()};
    const std::int64_t now = platform.clock.QueryPerformanceCounter();
    const std::int64_t frequency = platform.clock.QueryPerformanceFrequency();
    for (const std::int64_t due : dues) {
        if (due == 0) {
            continue;
        }
        const std::int64_t remaining = due - now;
        if (remaining <= 0 || frequency <= 0) {
            return 0;
        }
        if (remaining < frequency) {
            const auto ms = static_cast<std::uint32_t>((remaining * 1000 + frequency - 1) / frequency);
            wait = ms < wait ? ms : wait;
        }
    }
    return wait;
}

void CDriverThread::CheckResumeDelay() {
    if (resumeReconnectDue == 0 || platform.clock.QueryPerformanceCounter() < resumeReconnectDue) {
        return;
    }
    resumeReconnectDue = 0;
    PostToSelf(WM_Reconnect);
}

void CDriverThread::Connect() {
    // Both pendant devices are reopened, so a read outstanding on the link is
    // cancelled; its completion is still to come and must start nothing.
    if (readPending) {
        ++staleReads;
        readPending = false;
    }
    LetGoOfLink();
    // The devices that do not open are named in one event at the end.
    std::string failed;
    canDevice.Open(&failed);
    nuvDevice.Open(&failed);
    activeLink = nullptr;
    if (!ProbeNuvLink()) {
        nuvDevice.Close();
    }
    ChooseLink();
    StartSockets();
    filterDevice.Open(&failed);
    if (!failed.empty()) {
        LogServiceEvent(platform.eventLog, kEventlogErrorType, kEventOpenFailed, failed.c_str());
    }
}

bool CDriverThread::ChooseLink() {
    if (canDevice.IsOpen()) {
        activeLink = &canDevice;
    } else if (nuvDevice.IsOpen()) {
        activeLink = &nuvDevice;
    }
    if (activeLink == nullptr) {
        if (retryDue == 0) {
            retryDue = DueIn(retryBackoff.Next());
        }
        return false;
    }
    // A frame already waiting to be decoded, or one whose message is held,
    // starts the next read itself.
    if (!nextReadPosted && !frameMessageHeld) {
        StartRead();
    }
    BeginInit();
    // Frames queued while there was no link go out now.
    if (writeCount > 0 && !writePending) {
        PostToSelf(WM_NextWrite);
    }
    retryBackoff.Reset();
    retryDue = 0;
    linkSince = platform.clock.QueryPerformanceCounter();
    return true;
}

bool CDriverThread::ProbeNuvLink() {
    if (!nuvDevice.IsOpen()) {
        return false;
    }
    std::uint8_t input[kNuvProbeInputSize] = {};
    std::uint32_t value = 0;
    std::uint32_t returned = 0;
    if (!nuvDevice.Control(kIoctlNuvProbe, input, sizeof input, &value, sizeof value, &returned)) {
        return false;
    }
    return returned == kNuvProbeAcceptedBytes || value >= kNuvProbeMinimum;
}

}  // namespace zel
