// What each platform hands the contract cases: its facilities, and the few
// things a case needs from outside the interface, each played the platform's
// own way (a peer connecting over loopback, a driver behind a device path, an
// administrator writing the settings store). The cases themselves see only
// platform/*.h; one file per platform (SimTarget.cpp, PosixTarget.cpp,
// Win32Target.cpp) defines MakeTarget.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Device.h"
#include "platform/MessageQueue.h"
#include "platform/Process.h"
#include "platform/Settings.h"
#include "platform/Socket.h"
#include "platform/Threads.h"
#include "platform/Timer.h"

namespace zel::contract {

using Bytes = std::vector<std::uint8_t>;

enum class Kind { Sim, Posix, Win32 };

// The other end of a TCP connection, made outside the interface under test.
class Peer {
public:
    virtual ~Peer() = default;
    virtual bool Send(const Bytes& bytes) = 0;
    // An orderly close (FIN).
    virtual void Close() = 0;
};

// The driver behind one device path.
class Driver {
public:
    virtual ~Driver() = default;
    // The path CreateFile opens ("\\.\NAME").
    virtual std::string Path() const = 0;
    // The next read (or the one outstanding) completes with these bytes.
    virtual void Deliver(const Bytes& bytes) = 0;
    // Device controls of this code are answered with success and these
    // bytes. The code is the CAN driver's address count, whose answer is
    // one u32: the Windows test driver answers nothing else.
    virtual void Answer(std::uint32_t code, const Bytes& output) = 0;
    // Device controls of this code get no answer at all.
    virtual void Silence(std::uint32_t code) = 0;
    // The bytes of every write the driver has taken, in order; false where
    // the target cannot see them (the Windows test driver's record of writes
    // is read by the Wine stage's own zel-pendant-ctl).
    virtual bool Written(Bytes& bytes) = 0;
    // The device goes away, as a pendant unplugged: its driver is gone.
    virtual void Remove() = 0;
};

// One value of the settings store as an administrator writes it.
struct StoredValue {
    std::string name;
    std::uint32_t type = kRegNone;  // kRegDword or kRegSz
    std::uint32_t dword = 0;
    std::string text;
};

class Target {
public:
    virtual ~Target() = default;

    virtual Kind Which() const = 0;
    virtual IThreads& Threads() = 0;
    virtual IMessageQueue& Queue() = 0;
    virtual ITimers& Timers() = 0;
    virtual IDevices& Devices() = 0;
    virtual ISockets& Sockets() = 0;
    virtual ISettings& Settings() = 0;
    virtual IProcesses& Processes() = 0;
    virtual IClock& Clock() = 0;

    // The port a socket of Sockets() is bound to (the system's choice after
    // a bind to port 0), read outside the interface; 0 when unknown.
    virtual std::uint16_t PortOf(SocketHandle s) = 0;
    // A connection from 127.0.0.1 to the port; null when refused.
    virtual std::unique_ptr<Peer> Connect(std::uint16_t port) = 0;
    // A device of the given name with a driver the case plays; null where
    // this build has no driver to play (the case is then skipped, saying so).
    virtual std::unique_ptr<Driver> AddDevice(const std::string& name) = 0;
    // Replaces the values of the key HKEY_LOCAL_MACHINE\subKey with these,
    // as an administrator would, and has the platform take them in (a reload
    // where the store is a file).
    virtual void WriteSettings(const std::string& subKey, const std::vector<StoredValue>& values) = 0;
    // The probe of this address is answered (the sim's scripted network;
    // nothing to do where the address is a real one).
    virtual void Answers(const Ipv4Address& address) = 0;
    // Waits of the calling thread that have nothing to do block until another
    // thread posts, rather than moving virtual time to their end (sim only).
    virtual void HoldVirtualTime() {}
};

std::unique_ptr<Target> MakeTarget();

}  // namespace zel::contract
