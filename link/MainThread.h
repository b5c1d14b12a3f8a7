// What the worker threads may ask of the service's main thread: take a key
// code or a key-switch report, and say whether it is there yet. The service
// object answers it; the worker threads know nothing more of the service.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

// What a worker hands the main thread: a key code, the pendant's key-switch
// flag, or the peer's raw key-switch byte.
enum class MainInput { Key, Safety, Switch };
// How a post to the main thread went: taken, dropped because no main thread
// will ever take it, or refused by its full queue (to be offered again).
enum class MainPost { Posted, Dropped, Refused };
// Whose input a post carries: the peer's is followed until the main thread
// took it, so its backlog can be bounded.
enum class MainSource { Pendant, Peer };

// At most this many peer messages wait in the main thread's queue: a peer
// that sends faster is not read from (TCP slows it down), and a pendant key
// never waits behind more than these.
inline constexpr std::size_t kPeerBacklogLimit = 8;

class IMainThread {
public:
    // WM_ZelKey with the key code byte; false when the post failed (no main
    // thread yet, or its queue is full).
    virtual bool PostKey(std::uint8_t code) = 0;
    // WM_ZelSafety with the pendant's key-switch flag (1 or 0).
    virtual bool PostSafety(bool on) = 0;
    // WM_ZelSwitch with the peer's raw key-switch byte.
    virtual bool PostSwitch(std::uint8_t value) = 0;
    // How many of these posts (keys, key-switch flags and bytes) the main
    // thread has taken from its queue so far.
    virtual std::uint64_t InputTaken() const = 0;
    // True once the main thread is there: a post it refused then (its queue
    // full) can go later, while before it nothing would ever take it.
    virtual bool MainThreadKnown() const = 0;

protected:
    ~IMainThread() = default;
};

}  // namespace zel
