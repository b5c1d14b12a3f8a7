// The driver thread's message pump: each message is compared with the rows
// in order and handled by the first that matches; anything else is
// translated and dispatched.
#include <cstdio>

#include "common/Messages.h"
#include "common/ServiceLog.h"
#include "link/DriverThread.h"
#include "platform/MonitorText.h"

namespace zel {

struct CDriverThread::PumpRow {
    const MessageId* message;  // a registered id's variable, or a fixed id
    void (CDriverThread::*handle)(const Message&);
};

// The socket's own notifications are picked out before these rows.
const CDriverThread::PumpRow CDriverThread::kPumpRows[] = {
    {&WM_ZelSelect, &CDriverThread::OnZelSelectMessage}, {&WM_Listen, &CDriverThread::OnListenMessage},
    {&WM_Reconnect, &CDriverThread::OnReconnectMessage}, {&WM_NextRead, &CDriverThread::OnNextReadMessage},
    {&WM_NextWrite, &CDriverThread::OnNextWriteMessage}, {&WM_SetContrast, &CDriverThread::OnSetContrastMessage},
    {&WM_SetBright, &CDriverThread::OnSetBrightMessage}, {&WM_GetKeySwitch, &CDriverThread::OnGetKeySwitchMessage},
    {&WM_InitDelay, &CDriverThread::OnInitDelayMessage}, {&kWmPowerBroadcast, &CDriverThread::OnPowerBroadcastMessage},
    {&kWmQuit, &CDriverThread::OnQuitMessage},           {&kWmReloadSettings, &CDriverThread::OnReloadMessage},
};

void CDriverThread::PumpMessages() {
    Message msg;
    for (int handled = 0;; ++handled) {
        if (handled == kPumpBatch) {
            platform.queue.MsgWaitForMultipleObjectsEx(0, nullptr, 0, 0, kMwmoAlertable);
            return;
        }
        if (!platform.queue.PeekMessage(msg, kPmRemove)) {
            return;
        }
        // A notification for a socket or window since replaced fails this
        // test and is dispatched like any other message, to no effect.
        if (socket.RouteNotification(msg)) {
            continue;
        }
        const PumpRow* match = nullptr;
        for (const PumpRow& row : kPumpRows) {
            if (*row.message != 0 && msg.message == *row.message) {
                match = &row;
                break;
            }
        }
        if (match != nullptr) {
            (this->*match->handle)(msg);
        } else {
            platform.queue.TranslateMessage(msg);
            platform.queue.DispatchMessage(msg);
        }
    }
}

void CDriverThread::OnZelSelectMessage(const Message& msg) {
    socket.SendToPeer(BuildSelectMessage(static_cast<std::uint32_t>(msg.lParam)));
}

void CDriverThread::OnListenMessage(const Message&) { socket.Listen(port); }

void CDriverThread::OnReconnectMessage(const Message&) {
    LetGoOfLink();
    if (readFailed) {
        readFailed = false;
        ReconnectAfterFailedRead();
        return;
    }
    reconnectDue = 0;
    Connect();
    PostToSelf(WM_Listen);
}

void CDriverThread::OnNextReadMessage(const Message&) {
    nextReadPosted = false;
    if (activeLink != nullptr) {
        PublishFrame(platform.monitor, activeLink->path, reinterpret_cast<const std::uint8_t*>(&readFrame),
                     lastReadBytes, kPendantFrameSize);
    }
    if (HoldsDecodableFrame(lastReadBytes)) {
        DecodeFrame();
    } else {
        // Part of a frame that lacks bytes its decoding needs: nothing of it
        // is acted on.
        char text[32];
        std::snprintf(text, sizeof text, "%u of %u bytes", static_cast<unsigned>(lastReadBytes),
                      static_cast<unsigned>(kPendantFrameSize));
        eventRate.Log(kEventlogWarningType, kEventReadError, text);
    }
    if (!frameMessageHeld) {
        StartRead();  // else once the held message went
    }
}

void CDriverThread::OnNextWriteMessage(const Message&) { StartWrite(); }

void CDriverThread::OnSetContrastMessage(const Message& msg) { SetContrast(msg.wParam); }

void CDriverThread::OnSetBrightMessage(const Message& msg) { SetBrightness(msg.wParam); }

void CDriverThread::OnGetKeySwitchMessage(const Message&) { ReportKeySwitch(); }

void CDriverThread::OnInitDelayMessage(const Message& msg) { initTimer.Arm(static_cast<std::uint32_t>(msg.wParam)); }

// After a resume the drivers need time to come back: the reconnect is due
// 30 s later (a later resume moves it), while the loop goes on serving
// everything else meanwhile.
void CDriverThread::OnPowerBroadcastMessage(const Message& msg) {
    if (msg.wParam != kPbtApmResumeAutomatic) {
        return;
    }
    const std::int64_t frequency = platform.clock.QueryPerformanceFrequency();
    std::int64_t due = platform.clock.QueryPerformanceCounter() + frequency * kResumeReconnectDelayMs / 1000;
    resumeReconnectDue = due == 0 ? 1 : due;
}

void CDriverThread::OnQuitMessage(const Message&) { running = false; }

void CDriverThread::OnReloadMessage(const Message&) { ReloadPeerSettings(); }

}  // namespace zel
