/*
 * Fills one message buffer from stream pieces: Needed bounds each read, Commit counts the bytes
 * and hands over a whole message, and Feed does both for data held elsewhere.
 */
#include "net/PeerStream.h"

#include <algorithm>
#include <cstring>

namespace zel {

std::size_t CPeerStream::Needed() const {
    if (have_ == 0) return 1;
    // Type 0x06 with five payload bytes in: 1 + 12 - 6 leaves 7.
    return 1 + PeerPayloadLength(message_.bytes[0]) - have_;
}

bool CPeerStream::Commit(std::size_t count, PeerMessage* complete) {
    have_ += std::min(count, Needed());
    if (have_ < 1 + PeerPayloadLength(message_.bytes[0])) return false;
    if (complete != nullptr) *complete = message_;
    Reset();
    return true;
}

bool CPeerStream::Feed(const std::uint8_t* data, std::size_t size, PeerMessage* complete, std::size_t* taken) {
    const std::size_t count = std::min(size, Needed());
    if (count != 0) std::memcpy(WritePosition(), data, count);
    if (taken != nullptr) *taken = count;
    return count != 0 && Commit(count, complete);
}

void CPeerStream::Reset() {
    message_ = PeerMessage{};
    have_ = 0;
}

}  // namespace zel
