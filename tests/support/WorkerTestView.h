// The tests' view into the worker threads: the state a test checks, and the
// seams by which a test thread stands in for a worker thread. Friends of the
// classes, so the state itself stays private.
#pragma once

#include <cstdint>
#include <ostream>

#include "link/ArpThread.h"
#include "link/DriverThread.h"
#include "link/ZelThread.h"

namespace zel {

struct WorkerTestView {
    // The worker base.

    // The calling thread counts as `thread`'s own, with id `id`, and posts
    // to `owner`; nothing is started.
    static void Adopt(CZelThread& thread, IMainThread* owner, ThreadId id) {
        thread.owner = owner;
        thread.threadId_.store(id);
    }
    // No thread counts as running any more: nothing for Stop to end.
    static void Disown(CZelThread& thread) { thread.threadId_.store(0); }
    static ThreadHandle Handle(const CZelThread& thread) { return thread.threadHandle_.load(); }
    static IMainThread* Owner(const CZelThread& thread) { return thread.owner; }
    static std::int32_t Port(const CZelThread& thread) { return thread.port; }
    static std::size_t PeerBacklog(CZelThread& thread) { return thread.PeerBacklog(); }
    static void SetPort(CZelThread& thread, std::int32_t port) { thread.port = port; }
    static bool SocketsStarted(const CZelThread& thread) { return thread.socketsStarted_; }
    static void StartSockets(CZelThread& thread) { thread.StartSockets(); }
    static CZelSocket& Socket(CZelThread& thread) { return thread.socket; }
    static std::uint8_t LastKeySwitch(const CZelThread& thread) { return thread.lastKeySwitch.load(); }
    static void SetLastKeySwitch(CZelThread& thread, std::uint8_t value) { thread.lastKeySwitch.store(value); }

    // The driver thread.

    static const CDriver* ActiveLink(const CDriverThread& driver) { return driver.activeLink; }
    static const CDriver& Can(const CDriverThread& driver) { return driver.canDevice; }
    static const CDriver& Nuv(const CDriverThread& driver) { return driver.nuvDevice; }
    static const CDriver& Filter(const CDriverThread& driver) { return driver.filterDevice; }
    static InitState State(const CDriverThread& driver) { return driver.initState; }
    static const CWaitableTimer& InitTimer(const CDriverThread& driver) { return driver.initTimer; }
    static bool Running(const CDriverThread& driver) { return driver.running; }
    static std::int32_t WriteCount(const CDriverThread& driver) { return driver.writeCount; }
    static const PendantFrame& ReadFrame(const CDriverThread& driver) { return driver.readFrame; }
    static std::uint32_t StaleReads(const CDriverThread& driver) { return driver.staleReads; }
    static bool NextReadPosted(const CDriverThread& driver) { return driver.nextReadPosted; }
    static void Connect(CDriverThread& driver) { driver.Connect(); }
    static void PumpMessages(CDriverThread& driver) { driver.PumpMessages(); }
    // Decodes `frame` as if a read had just delivered it whole.
    static void Decode(CDriverThread& driver, const PendantFrame& frame) {
        driver.readFrame = frame;
        driver.DecodeFrame();
    }

    // The address pass.

    static const AddressEntry* Entries(const CZelArpThread& pass) { return pass.entries; }
};

// A state in a test's message, by its number.
inline void PrintTo(InitState state, std::ostream* out) { *out << "InitState " << static_cast<int>(state); }

// A worker whose body never runs: the test thread stands in for the worker
// thread and owns the socket's windows.
class TestWorker : public CZelThread {
public:
    using CZelThread::CZelThread;
    std::uint32_t Run() override { return 0; }

    // What the socket's owner holds, for the test that stands in for it.
    using CZelThread::eventRate;
    using CZelThread::lastKeySwitch;
    using CZelThread::owner;
    using CZelThread::port;
    using CZelThread::socket;
    using CZelThread::StartSockets;
    using CZelThread::TeardownSockets;
    // The sockets' part of a loop turn.
    void PollForTest() { PollSockets(); }
};

}  // namespace zel
