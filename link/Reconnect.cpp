// Getting the link back: a reconnect after a failed read, at once the first
// time and later with each failure that follows quickly, and retries of the
// drivers while there is no link, on a timer and on the platform's notice
// that a device appeared.
#include "common/Messages.h"
#include "link/DriverThread.h"

namespace zel {

std::int64_t CDriverThread::DueIn(std::uint32_t ms) {
    const std::int64_t due =
        platform.clock.QueryPerformanceCounter() + platform.clock.QueryPerformanceFrequency() * ms / 1000;
    return due == 0 ? 1 : due;
}

bool CDriverThread::IsDue(std::int64_t due) { return due != 0 && platform.clock.QueryPerformanceCounter() >= due; }

void CDriverThread::ReconnectAfterFailedRead() {
    const std::int64_t lived = platform.clock.QueryPerformanceCounter() - linkSince;
    if (lived >= platform.clock.QueryPerformanceFrequency() * kSteadyLinkMs / 1000) {
        reconnectBackoff.Reset();
    }
    const std::uint32_t delay = reconnectBackoff.Next();
    if (delay == 0) {
        Connect();
        PostToSelf(WM_Listen);
        return;
    }
    // Until then there is no link: frames to write stay queued.
    activeLink = nullptr;
    reconnectDue = DueIn(delay);
}

void CDriverThread::CheckReconnectDue() {
    if (IsDue(reconnectDue)) {
        reconnectDue = 0;
        Connect();
        PostToSelf(WM_Listen);
    }
    if (IsDue(retryDue)) {
        retryDue = 0;
        RetryConnect();
    }
    if (arrivalSeen) {
        arrivalSeen = false;
        if (arrivalDue == 0) {
            arrivalDue = DueIn(kArrivalSettleMs);
        }
    }
    if (IsDue(arrivalDue)) {
        arrivalDue = 0;
        if (reconnectDue == 0) {
            RetryConnect();
        }
    }
}

void CDriverThread::RetryConnect() {
    if (activeLink == nullptr) {
        if (!canDevice.IsOpen() && canDevice.OpenQuietly()) {
            canDevice.ReportOpened();
        }
        if (!nuvDevice.IsOpen() && nuvDevice.OpenQuietly()) {
            if (ProbeNuvLink()) {
                nuvDevice.ReportOpened();
            } else {
                nuvDevice.CloseQuietly();
            }
        }
        ChooseLink();
    }
    // The filter device may come after the pendant's.
    if (!filterDevice.IsOpen() && filterDevice.OpenQuietly()) {
        filterDevice.ReportOpened();
    }
}

void CDriverThread::OnDeviceArrival(void* context) { static_cast<CDriverThread*>(context)->arrivalSeen = true; }

}  // namespace zel
