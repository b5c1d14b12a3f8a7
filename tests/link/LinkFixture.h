// A driver thread on the sim platform, driven turn by turn from the test's
// own thread: the test thread is the driver thread, a second queue stands in
// for the main thread, and virtual time moves only when a turn's wait has
// nothing to do.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Messages.h"
#include "common/ServiceLog.h"
#include "link/AddressEntry.h"
#include "link/ArpThread.h"
#include "link/DriverThread.h"
#include "link/PendantFrame.h"
#include "platform/sim/SimPlatform.h"
#include "service/ZelService.h"
#include "tests/support/WorkerTestView.h"

namespace zel::test {

using View = WorkerTestView;

inline const std::string kCan = kCanDevicePath;
inline const std::string kNuv = kNuvDevicePath;
inline const std::string kFilter = kFilterDevicePath;

inline sim::Bytes BytesOf(const PendantFrame& frame) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&frame);
    return sim::Bytes(p, p + sizeof frame);
}

inline sim::Bytes FromPendant(std::uint16_t id, std::uint8_t value, std::uint8_t length = 1) {
    return BytesOf(MakeFrame(kFrameFromPendant, id, length, value));
}

// "01 00 80 ..." to bytes.
inline sim::Bytes Hex(const std::string& text) {
    sim::Bytes bytes;
    std::istringstream in(text);
    std::string item;
    while (in >> item) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(item, nullptr, 16)));
    }
    return bytes;
}

inline sim::Bytes Dword(std::uint32_t value) {
    sim::Bytes bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

inline sim::SimControlAnswer Answer(const sim::Bytes& output, std::uint32_t returned) {
    sim::SimControlAnswer answer;
    answer.succeed = true;
    answer.output = output;
    answer.bytesReturned = returned;
    return answer;
}

inline sim::SimControlAnswer Failure(std::uint32_t error = kErrorGenFailure) {
    sim::SimControlAnswer answer;
    answer.succeed = false;
    answer.error = error;
    return answer;
}

inline sim::Bytes EntryBytes(std::uint32_t identifier, std::uint32_t state, Ipv4Address address) {
    AddressEntry entry{identifier, state, 0, {address[0], address[1], address[2], address[3]}};
    const auto* p = reinterpret_cast<const std::uint8_t*>(&entry);
    return sim::Bytes(p, p + sizeof entry);
}

// Real-time wait for what another real thread (the address pass, a started
// driver thread) does: until the condition holds (true) or a generous bound
// has passed (false), so a fault fails the test instead of hanging it.
inline bool RealTimeUntil(const std::function<bool()>& condition) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

class LinkFixture : public ::testing::Test {
protected:
    LinkFixture() {
        RegisterServiceMessages(sim.queue);
        self = sim.kernel.CurrentThreadId();
        Message peeked;
        sim.queue.PeekMessage(peeked, kPmNoRemove);
        mainThread = sim.kernel.NewThreadId();
        sim.kernel.EnsureQueue(mainThread);
        Rebuild();
    }
    ~LinkFixture() override {
        sim.processes.Release();
        Release();
    }
    // A new service object, as at process start, driven by this thread.
    void Rebuild() {
        Release();
        service = std::make_unique<CZelService>(sim.platform);
        service->mainThreadId.store(mainThread);
        View::Adopt(driver(), service.get(), self);
    }
    // Destroys the service object, as at process exit.
    void Release() {
        if (service) {
            // The driver "thread" is this test's own: nothing for Stop to end.
            View::Disown(driver());
            service.reset();
        }
    }

    CDriverThread& driver() { return service->driverThread; }
    CZelArpThread& arp() { return service->arpThread; }

    void Present(std::initializer_list<std::string> paths) {
        for (const std::string& path : paths) {
            sim.devices.AddDevice(path);
        }
    }
    void NuvProbe(std::uint32_t value, std::uint32_t bytes) {
        sim.devices.SetControlAnswer(kNuv, kIoctlNuvProbe, Answer(Dword(value), bytes));
    }

    bool Busy() { return sim.kernel.QueueLength(self) > 0 || sim.kernel.PendingApcs(self) > 0; }
    // Turns the loop while anything waits for it; no virtual time passes.
    void Drain() {
        for (int i = 0; Busy(); ++i) {
            if (i > 1000) {
                ADD_FAILURE() << "the loop keeps itself busy";
                return;
            }
            driver().LoopTurn();
        }
    }
    // BeginRun, then everything it posted.
    void Begin() {
        driver().BeginRun();
        Drain();
    }
    // Turns the loop (virtual time passing) until the condition holds or
    // limitMs of virtual time have passed; true when it held.
    // A loop that keeps itself busy without letting time pass fails the test
    // instead of hanging it.
    bool TurnUntil(const std::function<bool()>& condition, std::int64_t limitMs) {
        const std::int64_t end = sim.kernel.Now() + limitMs * sim::kTicksPerMs;
        for (int turns = 0; !condition(); ++turns) {
            if (sim.kernel.Now() > end) {
                return false;
            }
            if (turns > kMaxTurns) {
                ADD_FAILURE() << "the loop never lets virtual time pass";
                return false;
            }
            driver().LoopTurn();
        }
        return true;
    }
    // Turns for this much virtual time.
    void TurnFor(std::int64_t ms) {
        const std::int64_t end = sim.kernel.Now() + ms * sim::kTicksPerMs;
        for (int turns = 0; sim.kernel.Now() < end; ++turns) {
            if (turns > kMaxTurns) {
                ADD_FAILURE() << "the loop never lets virtual time pass";
                return;
            }
            driver().LoopTurn();
        }
    }
    static constexpr int kMaxTurns = 200000;
    std::int64_t NowMs() const { return sim.kernel.Now() / sim::kTicksPerMs; }

    // A peer that connects and talks (a message the service discards), so
    // it is the one peer; the loop has handled it.
    sim::SimSockets::PeerId ConnectTalkingPeer() {
        const auto peer = sim.sockets.PeerConnect(static_cast<std::uint16_t>(View::Port(driver())));
        if (peer != sim::SimSockets::kNoPeer) sim.sockets.PeerSend(peer, {0x00, 0x00});
        Drain();
        return peer;
    }

    // Posts to the driver thread as the control handler does.
    void PostToDriver(MessageId message, WParam wParam = 0) { sim.queue.PostThreadMessage(self, message, wParam, 0); }

    std::vector<Message> MainMessages() { return sim.kernel.PendingMessages(mainThread); }
    std::vector<std::uint32_t> EventIds() { return sim.eventLog.Ids(); }
    std::size_t Calls(const std::string& prefix) { return sim.kernel.CountCalls(prefix); }
    // Posts of this message to that thread so far.
    std::size_t Posted(ThreadId thread, MessageId message) {
        char text[64];
        std::snprintf(text, sizeof text, "Queue.PostThreadMessage %u 0x%x ", static_cast<unsigned>(thread), message);
        return Calls(text);
    }
    // The events of the pendant link only (the socket writes its own).
    std::vector<std::uint32_t> LinkEventIds() {
        static const std::uint32_t kLinkEvents[] = {kEventDriverOpened, kEventDriverClosed, kEventOpenFailed,
                                                    kEventZelInit,      kEventZelConnected, kEventCanError,
                                                    kEventReadError,    kEventWriteError};
        std::vector<std::uint32_t> ids;
        for (std::uint32_t id : EventIds()) {
            if (std::find(std::begin(kLinkEvents), std::end(kLinkEvents), id) != std::end(kLinkEvents)) {
                ids.push_back(id);
            }
        }
        return ids;
    }

    // Real-time wait for the address pass thread to be idle again.
    bool PassEnded() {
        return RealTimeUntil([&] { return arp().GetThreadId() == 0; });
    }

    sim::SimPlatform sim;
    std::unique_ptr<CZelService> service;
    ThreadId self = 0;
    ThreadId mainThread = 0;
};

}  // namespace zel::test
