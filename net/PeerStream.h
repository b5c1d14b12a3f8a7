// Reassembles peer messages from a TCP byte stream. A message may arrive in
// any number of pieces; bytes are taken only as far as the message in
// progress needs them, so a reader can stop after each whole message and the
// stream never loses step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/PeerProtocol.h"

namespace zel {

class CPeerStream {
public:
    // Bytes the message in progress still needs: 1 while waiting for a type
    // byte, otherwise what is left of its payload.
    std::size_t Needed() const;
    // True while a type byte has been taken and its payload is incomplete.
    bool Partial() const { return have_ != 0; }

    // Takes at most Needed() bytes from data. When they complete a message it
    // is copied to *complete (if not null) and true is returned; the next
    // message then starts. *taken (if not null) is the number of bytes taken.
    bool Feed(const std::uint8_t* data, std::size_t size, PeerMessage* complete, std::size_t* taken);

    // Where the next bytes go and the bytes left until the message is whole,
    // for a reader that receives straight into the buffer: read at most
    // Needed() bytes to WritePosition(), then Commit(n).
    std::uint8_t* WritePosition() { return message_.bytes + have_; }
    bool Commit(std::size_t count, PeerMessage* complete);

    // Drops a partial message (a new connection starts a new stream).
    void Reset();

private:
    PeerMessage message_;
    std::size_t have_ = 0;  // bytes of message_ filled, type byte included
};

}  // namespace zel
