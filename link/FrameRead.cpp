// The read side of the frame exchange: one read outstanding while a link
// exists, decoded on "WM_NextRead" before the next read starts.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/Messages.h"
#include "common/ServiceLog.h"
#include "link/DriverThread.h"
#include "platform/MonitorText.h"

namespace zel {

namespace {

// The field after the last one needed gives the byte count: 4 through id, 6 through data[0], 13
// through data[7].
constexpr std::uint32_t kThroughId = offsetof(PendantFrame, length);
constexpr std::uint32_t kThroughValue = offsetof(PendantFrame, data) + 1;
// The error text shows every byte up to data[7].
constexpr std::uint32_t kThroughData = offsetof(PendantFrame, reserved13);

}  // namespace

// The frame ids from the pendant that carry something, what each does, and
// how many leading bytes of the frame that reads; other ids are ignored.
struct CDriverThread::FrameRow {
    std::uint16_t id;
    void (CDriverThread::*handle)();
    // Least number of delivered bytes with which handle may run; raise it when a handler starts to
    // read further into the frame.
    std::uint32_t bytesRead;
};

const CDriverThread::FrameRow CDriverThread::kFrameRows[] = {
    {kFrameIdError, &CDriverThread::LogErrorByte, kThroughValue},
    {kFrameIdKey, &CDriverThread::OnKeyFrame, kThroughValue},
    {kFrameIdKeyHigh, &CDriverThread::OnKeyHighFrame, kThroughValue},
    {kFrameIdKeySwitch, &CDriverThread::OnKeySwitchFrame, kThroughValue},
    {kFrameIdKeyAlt, &CDriverThread::OnKeyFrame, kThroughValue},
    {kFrameIdConnected, &CDriverThread::OnPendantConnected, kThroughId},
};

void CDriverThread::StartRead() {
    if (readPending) {
        return;  // one read into readFrame at a time
    }
    readOverlapped.offset = 0;
    readOverlapped.offsetHigh = 0;
    // ReadFileEx leaves hEvent to the caller, so it carries the object to the static completion
    // routine.
    readOverlapped.hEvent = this;
    if (activeLink == nullptr) {
        return;
    }
    if (activeLink->Read(&readFrame, kPendantFrameSize, &readOverlapped, &CDriverThread::OnReadComplete)) {
        readPending = true;
        return;
    }
    const std::uint32_t error = platform.devices.GetLastError();
    if (error != kErrorIoPending) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(error));
        LogServiceEvent(platform.eventLog, kEventlogWarningType, kEventReadError, text);
    }
}

void CDriverThread::OnReadComplete(std::uint32_t errorCode, std::uint32_t bytesTransferred, Overlapped* overlapped) {
    auto* self = static_cast<CDriverThread*>(overlapped->hEvent);
    // Completions are counted off, not matched to a handle: the first staleReads of them leave
    // readPending and readFrame's bookkeeping to the current link.
    if (self->staleReads > 0) {
        --self->staleReads;  // the read of a handle Connect has closed
        return;
    }
    self->readPending = false;
    if (errorCode != kErrorSuccess) {
        // Set before the post, so that the reconnect is known to come from a failed read; no
        // further read is started here.
        self->readFailed = true;
        self->PostToSelf(WM_Reconnect);
        return;
    }
    self->lastReadBytes = bytesTransferred;
    // The flag follows a successful post only, since RetryHeldFrameMessage starts no read while it
    // is set.
    if (self->PostToSelf(WM_NextRead)) {
        self->nextReadPosted = true;
    }
}

// Judges a short read by what its id needs: 4 bytes are enough for a connected frame, while a key
// frame of 5 bytes is turned down because data[0] is the sixth.
bool CDriverThread::HoldsDecodableFrame(std::uint32_t bytes) {
    // Without this limit the subtraction below would wrap and memset would run past readFrame.
    if (bytes > kPendantFrameSize) {
        bytes = kPendantFrameSize;
    }
    // What the driver did not deliver reads as 0, never as the frame before.
    auto* raw = reinterpret_cast<std::uint8_t*>(&readFrame);
    std::memset(raw + bytes, 0, kPendantFrameSize - bytes);
    if (bytes == 0) {
        return false;
    }
    // Such a frame goes to LogFrameError, which prints all eight data bytes whatever the length
    // field says.
    if (readFrame.kind != kFrameFromPendant) {
        return bytes >= kThroughData;
    }
    // With 3 bytes the id's high byte would be the 0 filled in above, and 0x110 would pass for
    // 0x010.
    if (bytes < kThroughId) {
        return false;
    }
    for (const FrameRow& row : kFrameRows) {
        if (row.id == readFrame.id) {
            return bytes >= row.bytesRead;
        }
    }
    // DecodeFrame ignores an id without a row, so no byte of it can be missing.
    return true;
}

void CDriverThread::DecodeFrame() {
    if (readFrame.kind != kFrameFromPendant) {
        LogFrameError();
        return;
    }
    for (const FrameRow& row : kFrameRows) {
        if (row.id == readFrame.id) {
            (this->*row.handle)();
            return;
        }
    }
}

void CDriverThread::LogFrameError() {
    char text[80];
    const std::uint8_t* d = readFrame.data;
    std::snprintf(text, sizeof text, "Ir:%02x ID:%02x %d %02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x", readFrame.kind,
                  static_cast<unsigned>(readFrame.id), readFrame.length, d[0], d[1], d[2], d[3], d[4], d[5], d[6],
                  d[7]);
    // Goes through the rate limit because a disturbed link can repeat this with every frame.
    eventRate.Log(kEventlogErrorType, kEventCanError, text);
}

void CDriverThread::LogErrorByte() {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02x", readFrame.data[0]);
    eventRate.Log(kEventlogErrorType, kEventCanError, text);
}

void CDriverThread::OnKeyFrame() { PostFrameMessage(true, readFrame.data[0]); }

// Changes readFrame in place, so it may run only once per frame; the sum wraps at 8 bits: 5
// becomes 16, 250 becomes 5.
void CDriverThread::OnKeyHighFrame() {
    readFrame.data[0] = static_cast<std::uint8_t>(readFrame.data[0] + kKeyHighOffset);
    OnKeyFrame();
}

void CDriverThread::OnKeySwitchFrame() {
    // The raw byte is kept, whatever becomes of the post, so that ReportKeySwitch can derive the
    // flag again. Any bit of 0x70 sets it: 0x10 gives 1, 0x0F gives 0.
    lastKeySwitch.store(readFrame.data[0]);
    PostFrameMessage(false, (readFrame.data[0] & kKeySwitchMask) != 0 ? 1 : 0);
}

void CDriverThread::PostFrameMessage(bool isKey, std::uint8_t value) {
    if (isKey) {
        PublishKeyEvent(platform.monitor, "pendant", value);
    } else {
        PublishKeySwitch(platform.monitor, "pendant", value);
    }
    const MainInput input = isKey ? MainInput::Key : MainInput::Safety;
    // The link's input waits behind the releases of the link before it.
    const MainPost posted = PostReleases(linkHeld_, "pendant") ? PostToMain(input, value) : MainPost::Refused;
    if (posted == MainPost::Posted) linkHeld_.Posted(input, value);
    if (posted != MainPost::Refused) {
        return;
    }
    // The driver keeps the frames that follow until this one went.
    frameMessageHeld = true;
    heldInput = input;
    heldValue = value;
}

void CDriverThread::RetryHeldFrameMessage() {
    // A message of the link that went goes first, and is let up with the
    // rest of that link's keys; the new link's input waits behind them.
    if (heldFromGoneLink_) {
        if (PostToMain(heldInput, heldValue) != MainPost::Posted) {
            return;
        }
        linkHeld_.Posted(heldInput, heldValue);
        LetGoOfLinkKeys();
        heldFromGoneLink_ = false;
        frameMessageHeld = false;
        if (!nextReadPosted) {
            StartRead();  // what it decodes waits behind the releases
        }
    }
    if (!PostReleases(linkHeld_, "pendant")) {
        return;
    }
    if (!frameMessageHeld || PostToMain(heldInput, heldValue) != MainPost::Posted) {
        return;
    }
    linkHeld_.Posted(heldInput, heldValue);
    frameMessageHeld = false;
    if (!nextReadPosted) {
        StartRead();
    }
}

void CDriverThread::LetGoOfLink() {
    if (frameMessageHeld) {
        // Decoded before the link went: it goes first, then everything is let up.
        heldFromGoneLink_ = true;
        return;
    }
    LetGoOfLinkKeys();
    PostReleases(linkHeld_, "pendant");
}

void CDriverThread::LetGoOfLinkKeys() {
    // The pendant's key switch is off with its link: a query must not press it again.
    if (linkHeld_.SourceGone()) lastKeySwitch.store(0);
}

void CDriverThread::ReportKeySwitch() {
    // Before any key-switch byte has arrived this reports 0; a refused report is not held.
    PostToMain(MainInput::Safety, (lastKeySwitch.load() & kKeySwitchMask) != 0 ? 1 : 0);
}

}  // namespace zel
