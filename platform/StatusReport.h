// What `zelctl status` shows of the service's parts: the core reports each
// change here (a driver opened or closed, the peer listener and connection,
// a key passed on), and the platform keeps the latest for a status request.
//
// Calls come from the driver thread, the worker thread and the main thread;
// an implementation takes them without blocking on anything slow.
#pragma once

#include <string_view>

namespace zel {

class IStatusReport {
public:
    virtual ~IStatusReport() = default;

    // A pendant driver's device, by path, opened (true) or closed (false).
    virtual void DriverState(std::string_view path, bool open) = 0;
    // Where the peer listener waits: "A.B.C.D:PORT", or empty when nothing listens.
    virtual void PeerListening(std::string_view where) = 0;
    // The peer in the service: "A.B.C.D:PORT", or empty when none is.
    virtual void PeerConnected(std::string_view from) = 0;
    // A key code reached the main thread.
    virtual void KeyPassed() = 0;
};

// A report nobody reads, for platforms and tests without one.
class CNoStatusReport final : public IStatusReport {
public:
    void DriverState(std::string_view, bool) override {}
    void PeerListening(std::string_view) override {}
    void PeerConnected(std::string_view) override {}
    void KeyPassed() override {}
};

inline IStatusReport& NoStatusReport() {
    static CNoStatusReport none;
    return none;
}

}  // namespace zel
