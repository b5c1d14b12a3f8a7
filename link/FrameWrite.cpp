// The write side of the frame exchange: a ring of 16 frames written one at a
// time, in the order queued.
#include <cstdio>

#include "common/Messages.h"
#include "common/ServiceLog.h"
#include "link/DriverThread.h"

namespace zel {

namespace {
int RingSlot(std::int32_t head, std::int32_t index) { return static_cast<int>((head + index) % kWriteRingSize); }
}  // namespace

void CDriverThread::QueueFrame(std::uint16_t id, std::uint8_t length, std::uint8_t value) {
    if (writeCount >= kWriteRingSize) {
        ReplaceInFullRing(id, length, value);
        return;
    }
    const int slot = RingSlot(writeHead, writeCount);
    ++writeCount;
    writeRing[slot] = MakeFrame(kFrameToPendant, id, length, value);
    if (writeCount == 1) {
        PostToSelf(WM_NextWrite);
    }
}

// A full ring makes room without touching the frame being written: the
// newest waiting frame of the same id takes the new value, or else the
// oldest waiting frame that a later one of its id supersedes gives way. So
// the last level asked for of each kind is always among the frames written.
void CDriverThread::ReplaceInFullRing(std::uint16_t id, std::uint8_t length, std::uint8_t value) {
    const std::int32_t first = writePending ? 1 : 0;
    for (std::int32_t i = writeCount - 1; i >= first; --i) {
        PendantFrame& frame = writeRing[RingSlot(writeHead, i)];
        if (frame.id == id) {
            frame = MakeFrame(kFrameToPendant, id, length, value);
            return;
        }
    }
    for (std::int32_t i = first; i < writeCount; ++i) {
        const std::uint16_t candidate = writeRing[RingSlot(writeHead, i)].id;
        bool superseded = false;
        for (std::int32_t j = i + 1; j < writeCount && !superseded; ++j) {
            superseded = writeRing[RingSlot(writeHead, j)].id == candidate;
        }
        if (!superseded) {
            continue;
        }
        for (std::int32_t j = i; j + 1 < writeCount; ++j) {
            writeRing[RingSlot(writeHead, j)] = writeRing[RingSlot(writeHead, j + 1)];
        }
        writeRing[RingSlot(writeHead, writeCount - 1)] = MakeFrame(kFrameToPendant, id, length, value);
        return;
    }
    // Sixteen frames of sixteen distinct ids: nothing may give way, and the
    // new frame is not queued.
}

void CDriverThread::SetContrast(WParam level) {
    QueueFrame(kFrameIdContrast, 1, static_cast<std::uint8_t>(level & 0xFF));
}

void CDriverThread::SetBrightness(WParam level) {
    QueueFrame(kFrameIdBright, 1, static_cast<std::uint8_t>(level & 0xFF));
}

void CDriverThread::StartWrite() {
    if (writeCount <= 0 || writePending) {
        return;  // nothing to write, or the head frame is being written
    }
    writeOverlapped.offset = 0;
    writeOverlapped.offsetHigh = 0;
    writeOverlapped.hEvent = this;
    if (activeLink == nullptr) {
        return;  // stays queued until a connect finds a link
    }
    if (activeLink->Write(&writeRing[writeHead], kPendantFrameSize, &writeOverlapped,
                          &CDriverThread::OnWriteComplete)) {
        writePending = true;
        return;
    }
    const std::uint32_t error = platform.devices.GetLastError();
    if (error != kErrorIoPending) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(error));
        LogServiceEvent(platform.eventLog, kEventlogWarningType, kEventWriteError, text);
    }
}

// A write that failed counts as done: its frame is dropped.
void CDriverThread::OnWriteComplete(std::uint32_t, std::uint32_t, Overlapped* overlapped) {
    auto* self = static_cast<CDriverThread*>(overlapped->hEvent);
    self->writePending = false;
    self->AdvanceWrite();
}

void CDriverThread::AdvanceWrite() {
    writeHead = (writeHead + 1) % kWriteRingSize;
    --writeCount;
    PostToSelf(WM_NextWrite);
}

}  // namespace zel
