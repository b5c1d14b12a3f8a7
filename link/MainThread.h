// What the worker threads may ask of the service's main thread: take a key
// code or a key-switch report, and say whether it is there yet. The service
// object answers it; the worker threads know nothing more of the service.
#pragma once

#include <cstdint>

namespace zel {

// What a worker hands the main thread: a key code, the pendant's key-switch
// flag, or the peer's raw key-switch byte.
enum class MainInput { Key, Safety, Switch };
// How a post to the main thread went: taken, dropped because no main thread
// will ever take it, or refused by its full queue (to be offered again).
enum class MainPost { Posted, Dropped, Refused };

class IMainThread {
public:
    // WM_ZelKey with the key code byte; false when the post failed (no main
    // thread yet, or its queue is full).
    virtual bool PostKey(std::uint8_t code) = 0;
    // WM_ZelSafety with the pendant's key-switch flag (1 or 0).
    virtual bool PostSafety(bool on) = 0;
    // WM_ZelSwitch with the peer's raw key-switch byte.
    virtual bool PostSwitch(std::uint8_t value) = 0;
    // True once the main thread is there: a post it refused then (its queue
    // full) can go later, while before it nothing would ever take it.
    virtual bool MainThreadKnown() const = 0;

protected:
    ~IMainThread() = default;
};

}  // namespace zel
