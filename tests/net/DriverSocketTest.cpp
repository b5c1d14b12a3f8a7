// The peer socket inside the running service: the driver thread's pump
// routes its notifications, "WM_Listen" and "WM_ZelSelect"; the service reads
// "Port", "PeerAddress" and "PeerMask" and tears the sockets down at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Messages.h"
#include "common/Params.h"
#include "net/PeerProtocol.h"
#include "platform/sim/SimPlatform.h"
#include "resources/EventCatalogue.h"
#include "service/ZelService.h"
#include "tests/support/WorkerTestView.h"

namespace zel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;
using PeerId = sim::SimSockets::PeerId;

// Waits (in real time, bounded so that a fault fails instead of hanging) for
// the service's threads to reach a condition.
bool Eventually(const std::function<bool()>& done) {
    // The limit is in real time and independent of the simulated clock, which these tests move by
    // hand. The condition is tested before the deadline, so one that already holds succeeds
    // without a sleep.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The whole service on the sim platform, started by the service manager,
// without pendant devices.
class RunningService : public ::testing::Test {
protected:
    RunningService() {
        RegisterServiceMessages(sim.queue);
        sim.kernel.SetAutoAdvance(false);  // the driver thread's waits block until something happens
        sim.settings.CreateKey(kParameterKeyPath);
    }
    ~RunningService() override {
        // A failed ASSERT leaves the test body before its own Stop. Destroying a std::thread that
        // is still joinable ends the process, so the service is stopped and joined here in that
        // case.
        if (primary.joinable()) Stop();
        // The global pointer is cleared before the members are destroyed, so it does not outlive
        // the service it points to.
        g_service = nullptr;
    }

    // The dispatcher runs on a thread of its own, as the primary thread of a service process
    // would, and g_service is set before that thread exists. Calling Start again after Stop is
    // possible because the join leaves primary free to take a new thread.
    void Start() {
        service = std::make_unique<CZelService>(sim.platform);
        g_service = service.get();
        primary = std::thread([this] { service->StartDispatcher(); });
        ASSERT_TRUE(sim.serviceManager.WaitForState(kServiceRunning));
    }
    // The join comes after the wait for the stopped state, so when Stop returns the dispatcher has
    // returned as well and the service object may be replaced or destroyed.
    void Stop() {
        sim.serviceManager.Control(kServiceControlStop);
        EXPECT_TRUE(sim.serviceManager.WaitForState(kServiceStopped));
        primary.join();
    }
    ThreadId Driver() const { return service->driverThread.GetThreadId(); }
    void PostToDriver(MessageId message, LParam lParam = 0) {
        sim.queue.PostThreadMessage(Driver(), message, 0, lParam);
    }

    // The socket entries of the event log, as "<id> <%2> <%3>".
    Lines SocketEvents() const {
        Lines out;
        for (const sim::SimEventEntry& entry : sim.eventLog.Entries()) {
            if (entry.id != kEventListening && entry.id != kEventListenError && entry.id != kEventConnectedTo &&
                entry.id != kEventSocketError) {
                continue;
            }
            char head[16];
            std::snprintf(head, sizeof head, "%08x", entry.id);
            std::string line = head;
            for (std::size_t i = 1; i < entry.strings.size(); ++i) line += " " + entry.strings[i];
            out.push_back(line);
        }
        return out;
    }
    bool Logged(const Lines& expected) {
        return Eventually([&] { return SocketEvents().size() >= expected.size(); }) && SocketEvents() == expected;
    }
    // Keys and key switches the main thread received, in order.
    Lines MainInput() const {
        Lines out;
        for (const std::string& call : sim.kernel.Calls()) {
            // The main thread's posts are recorded as "Queue.PostThreadMessage <thread> <id> <wParam> <lParam>".
            char prefix[64];
            std::snprintf(prefix, sizeof prefix, "Queue.PostThreadMessage %u ",
                          static_cast<unsigned>(service->mainThreadId.load()));
            if (call.rfind(prefix, 0) != 0) continue;
            unsigned id = 0, wParam = 0;
            if (std::sscanf(call.c_str() + std::strlen(prefix), "0x%x %u", &id, &wParam) != 2) continue;
            if (id == WM_ZelKey) out.push_back("key " + std::to_string(wParam));
            if (id == WM_ZelSwitch) out.push_back("switch " + std::to_string(wParam));
        }
        return out;
    }
    PeerId ConnectPeer(std::uint16_t port = 5100, std::uint32_t address = sim::SimSockets::kLoopback) {
        PeerId peer = sim::SimSockets::kNoPeer;
        EXPECT_TRUE(
            Eventually([&] { return (peer = sim.sockets.PeerConnect(port, address)) != sim::SimSockets::kNoPeer; }));
        // A message the service discards: the peer talks, so it is the one peer.
        if (peer != sim::SimSockets::kNoPeer) sim.sockets.PeerSend(peer, {0x00, 0x00});
        return peer;
    }

    // Members are destroyed in reverse order, so the platform has to be declared first: the
    // service still uses it while it is torn down.
    sim::SimPlatform sim;
    std::unique_ptr<CZelService> service;
    std::thread primary;
};

TEST_F(RunningService, ListensOnTheDefaultPortAndServesAPeer) {
    Start();
    ASSERT_TRUE(Logged({"40000004 5100"}));
    const PeerId peer = ConnectPeer();
    ASSERT_TRUE(Logged({"40000004 5100", "40000003 127.0.0.1"}));
    // Three two-byte messages in one send. After 0x10 comes a key code, 0x3F = 63 and 0xBF = 191;
    // after 0x03 a switch value, 0x20 = 32. They must come out separately and in the order sent.
    sim.sockets.PeerSend(peer, {0x10, 0x3F, 0x10, 0xBF, 0x03, 0x20});
    ASSERT_TRUE(Eventually([&] { return MainInput().size() >= 3; }));
    EXPECT_EQ(MainInput(), (Lines{"key 63", "key 191", "switch 32"}));
    Stop();
}

TEST_F(RunningService, ListensOnTheConfiguredPort) {
    // Stored before Start, because the service reads its settings while it comes up.
    sim.settings.SetDword(kParameterKeyPath, "Port", 6001);
    Start();
    ASSERT_TRUE(Logged({"40000004 6001"}));
    EXPECT_TRUE(sim.sockets.Listening(6001));
    Stop();
}

TEST_F(RunningService, SelectMessageGoesToTheConnectedPeerOnly) {
    Start();
    ASSERT_TRUE(Logged({"40000004 5100"}));
    // Had this first selection been kept for later, the peer would receive ten bytes instead of
    // the five compared below.
    PostToDriver(WM_ZelSelect, 513);  // no peer yet: dropped silently
    const PeerId peer = ConnectPeer();
    ASSERT_TRUE(Logged({"40000004 5100", "40000003 127.0.0.1"}));
    PostToDriver(WM_ZelSelect, 513);
    ASSERT_TRUE(Eventually([&] { return sim.sockets.PeerReceived(peer).size() >= 5; }));
    // The value follows the 0x10 as four bytes with the lowest first: 513 is 0x0201, so 0x01 and
    // 0x02 come before two zero bytes.
    EXPECT_EQ(sim.sockets.PeerReceived(peer), (Bytes{0x10, 0x01, 0x02, 0x00, 0x00}));
    Stop();
    EXPECT_EQ(SocketEvents(), (Lines{"40000004 5100", "40000003 127.0.0.1"}));
}

TEST_F(RunningService, ListenRequestReplacesAListenerAndSparesAPeer) {
    Start();
    ASSERT_TRUE(Logged({"40000004 5100"}));
    // With no peer connected the request closes the listener and opens a new one, which shows as a
    // second listening entry for the same port.
    PostToDriver(WM_Listen);
    ASSERT_TRUE(Logged({"40000004 5100", "40000004 5100"}));
    const PeerId peer = ConnectPeer();
    ASSERT_TRUE(Logged({"40000004 5100", "40000004 5100", "40000003 127.0.0.1"}));
    PostToDriver(WM_Listen);
    // The driver's queue keeps its order, so once the five bytes of this selection arrive, the
    // listen request before it has been handled. The peer must still be connected and the log
    // still at three entries.
    PostToDriver(WM_ZelSelect, 1);  // handled after the listen request: shows it was served
    ASSERT_TRUE(Eventually([&] { return sim.sockets.PeerReceived(peer).size() >= 5; }));
    EXPECT_FALSE(sim.sockets.PeerClosedByService(peer));
    EXPECT_EQ(SocketEvents().size(), 3u);
    Stop();
}

TEST_F(RunningService, ReconnectListensAgainWithoutStartingSocketsTwice) {
    Start();
    ASSERT_TRUE(Logged({"40000004 5100"}));
    PostToDriver(WM_Reconnect);
    ASSERT_TRUE(Logged({"40000004 5100", "40000004 5100"}));
    // The second listening entry proves that the reconnect was carried out; the socket library
    // must still have been started just once.
    EXPECT_EQ(sim.kernel.CountCalls("Sockets.WSAStartup"), 1u);
    Stop();
}

TEST_F(RunningService, ANotificationForAnotherSocketIsDispatchedWithoutEffect) {
    Start();
    ASSERT_TRUE(Logged({"40000004 5100"}));
    // A close notification carrying a handle the socket does not hold.
    sim.queue.PostThreadMessage(Driver(), WM_CROSS_SOCKET, 0x7777, kFdClose);
    // The listen request serves as a marker: its log entry shows that the driver has got past the
    // foreign notification and still works.
    PostToDriver(WM_Listen);
    ASSERT_TRUE(Logged({"40000004 5100", "40000004 5100"}));
    // A thread message has no window, hence the 0x0. The count of 1 shows that the message went on
    // to DispatchMessage instead of being taken for the socket's own.
    EXPECT_EQ(sim.kernel.CountCalls("Queue.DispatchMessage 0x0 " +
                                    [] {
                                        char id[16];
                                        std::snprintf(id, sizeof id, "0x%x", static_cast<unsigned>(WM_CROSS_SOCKET));
                                        return std::string(id);
                                    }()),
              1u);
    Stop();
}

TEST_F(RunningService, OnlyThePeerAddressMayConnect) {
    sim.settings.SetDword(kParameterKeyPath, "PeerAddress", 0xC0A80007);
    Start();
    ASSERT_TRUE(Logged({"40000004 5100"}));
    const PeerId outsider = ConnectPeer();  // 127.0.0.1
    // The connection is accepted first and then turned away, logged as 10013, the Winsock code for
    // access denied.
    ASSERT_TRUE(Logged({"40000004 5100", "80000005 10013 Accept"}));
    EXPECT_TRUE(Eventually([&] { return sim.sockets.PeerClosedByService(outsider); }));
    ConnectPeer(5100, 0xC0A80007);
    // No second listening entry appears between the two connections: the refusal leaves the
    // listener in place for the next station.
    ASSERT_TRUE(Logged({"40000004 5100", "80000005 10013 Accept", "40000003 192.168.0.7"}));
    Stop();
}

// A "PeerAddress" that is there but cannot be read fails closed: one
// warning at start says why, and no station is admitted.
TEST_F(RunningService, AnUnusablePeerAddressRefusesEveryStation) {
    struct Case {
        const char* name;
        std::function<void(sim::SimSettings&)> store;
        const char* why;
    };
    // Three ways for the value to be present but unusable: the wrong type, the right type with the
    // wrong size, and no data at all. The reason in the warning has to tell them apart.
    const Case cases[] = {
        {"string", [](sim::SimSettings& s) { s.SetString(kParameterKeyPath, "PeerAddress", "127.0.0.1"); },
         "a value of type 1, not REG_DWORD; every station is refused"},
        {"eight-byte dword",
         [](sim::SimSettings& s) {
             s.SetValue(kParameterKeyPath, "PeerAddress", kRegDword, {1, 0, 0, 0x7F, 0, 0, 0, 0});
         },
         "a REG_DWORD of 8 bytes, not 4; every station is refused"},
        {"no data", [](sim::SimSettings& s) { s.SetValue(kParameterKeyPath, "PeerAddress", kRegNone, {}); },
         "no readable data; every station is refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture lives through all cases, so the log is emptied before each start; otherwise
        // the entries of the previous case would be compared again.
        sim.eventLog.Clear();
        c.store(sim.settings);
        Start();
        ASSERT_TRUE(Logged({"40000004 5100"}));
        const Lines warnings = [&] {
            Lines out;
            for (const sim::SimEventEntry& e : sim.eventLog.Entries()) {
                if (e.id == kEventSettingUnusable && e.type == kEventlogWarningType)
                    out.push_back(e.strings.at(1) + ": " + e.strings.at(2));
            }
            return out;
        }();
        // Comparing the whole list also checks that the warning comes once and not again for
        // another setting.
        EXPECT_EQ(warnings, (Lines{std::string("PeerAddress: ") + c.why}));
        for (std::uint32_t station : {sim::SimSockets::kLoopback, 0xC0A80007u, 0x7F000001u}) {
            const PeerId peer = ConnectPeer(5100, station);
            EXPECT_TRUE(Eventually([&] { return sim.sockets.PeerClosedByService(peer); }));
        }
        // Three refusals must leave the socket listening, not stuck in a connected or closed
        // state.
        EXPECT_EQ(WorkerTestView::Socket(service->driverThread).state, SocketState::Listening);
        Stop();
        // Looked at after Stop, when the log of this run is complete: no connected entry may have
        // slipped in for a station that was later closed.
        for (const std::string& line : SocketEvents()) EXPECT_EQ(line.rfind("40000003", 0), std::string::npos) << line;
    }
}

// "ListenAddress": the one address the server binds.
TEST_F(RunningService, ListenAddressBindsTheOneAddressGiven) {
    sim.settings.SetDword(kParameterKeyPath, "ListenAddress", 0x7F000002);
    Start();
    ASSERT_TRUE(Logged({"40000004 5100"}));
    // The listening entry is already there, so a refused connection here is due to the address and
    // not to a server that is still starting. The third argument is the address the peer connects
    // to.
    EXPECT_EQ(sim.sockets.PeerConnect(5100, sim::SimSockets::kLoopback, sim::SimSockets::kLoopback),
              sim::SimSockets::kNoPeer);  // nothing listens on 127.0.0.1
    const PeerId peer = sim.sockets.PeerConnect(5100, sim::SimSockets::kLoopback, 0x7F000002);
    ASSERT_NE(peer, sim::SimSockets::kNoPeer);
    ASSERT_TRUE(Logged({"40000004 5100", "40000003 127.0.0.1"}));
    sim.sockets.PeerSend(peer, {0x10, 0x3F});
    EXPECT_TRUE(Eventually([&] { return MainInput() == Lines{"key 63"}; }));
    Stop();
}

// An address no interface holds: a clear warning once, no crash, and the
// listen is tried again until the address is there.
TEST_F(RunningService, AListenAddressNoInterfaceHoldsIsWarnedAndRetried) {
    sim.settings.SetDword(kParameterKeyPath, "ListenAddress", 0xC0A84D07);  // 192.168.77.7
    Start();
    ASSERT_TRUE(Logged({"c0000006 5100 10049"}));
    // The log is counted afresh at each call, so the same helper serves to wait for the first
    // warning and to show later that no second one came.
    auto missing = [&] {
        std::size_t count = 0;
        for (const sim::SimEventEntry& e : sim.eventLog.Entries()) {
            count += e.id == kEventListenAddressMissing && e.type == kEventlogWarningType &&
                     e.strings.at(1) == "192.168.77.7";
        }
        return count;
    };
    // The failed listen, with 10049 for an address not available, and the warning that names the
    // address are separate entries, so the second is waited for on its own.
    EXPECT_TRUE(Eventually([&] { return missing() == 1; }));
    // The driver thread arms its retry when it gets to it: time moves on in
    // steps until the retry has come, rather than once before it is armed.
    auto advanceUntil = [&](const std::function<bool()>& done) {
        // Each poll that finds the condition unmet moves the simulated clock on by one second,
        // while Eventually still bounds the real time.
        return Eventually([&] {
            if (done()) return true;
            sim.kernel.AdvanceMs(1000);
            return false;
        });
    };
    for (std::size_t i = 1; i <= 3; ++i) {  // retries meanwhile say nothing more
        // The first attempt made one bind, so round 1 waits for two binds in all and round 3 for
        // four.
        EXPECT_TRUE(advanceUntil([&] { return sim.kernel.CountCalls("Sockets.bind") >= 1 + i; })) << i;
    }
    EXPECT_EQ(missing(), 1u);
    // The retries repeat neither the warning nor the listen error, so a lasting fault does not
    // fill the log.
    EXPECT_EQ(SocketEvents(), (Lines{"c0000006 5100 10049"}));
    // From here the bind can succeed, and the next retry brings the server up without a restart or
    // a listen request.
    sim.sockets.AddLocalAddress(0xC0A84D07);
    ASSERT_TRUE(advanceUntil([&] { return SocketEvents().size() >= 2; }));
    ASSERT_EQ(SocketEvents(), (Lines{"c0000006 5100 10049", "40000004 5100"}));
    EXPECT_NE(sim.sockets.PeerConnect(5100, 0xC0A84D01, 0xC0A84D07), sim::SimSockets::kNoPeer);
    Stop();
}

// A port another program holds at start (before, never listened on, even
// once free): said once, tried again every 5 s, listened on once it is free.
TEST_F(RunningService, APortInUseAtStartIsSaidOnceAndRetriedUntilFree) {
    sim.sockets.OccupyPort(5100);
    Start();
    ASSERT_TRUE(Logged({"c0000006 5100 10048"}));
    auto advanceUntil = [&](const std::function<bool()>& done) {
        return Eventually([&] {
            if (done()) return true;
            sim.kernel.AdvanceMs(1000);
            return false;
        });
    };
    for (std::size_t i = 1; i <= 3; ++i) {  // retries meanwhile say nothing more
        EXPECT_TRUE(advanceUntil([&] { return sim.kernel.CountCalls("Sockets.bind") >= 1 + i; })) << i;
    }
    EXPECT_EQ(SocketEvents(), (Lines{"c0000006 5100 10048"}));
    EXPECT_FALSE(sim.sockets.Listening(5100));
    sim.sockets.FreePort(5100);
    ASSERT_TRUE(advanceUntil([&] { return SocketEvents().size() >= 2; }));
    ASSERT_EQ(SocketEvents(), (Lines{"c0000006 5100 10048", "40000004 5100"}));
    EXPECT_TRUE(sim.sockets.Listening(5100));
    const PeerId peer = ConnectPeer(5100, sim::SimSockets::kLoopback);
    sim.sockets.PeerSend(peer, {0x10, 0x3F});
    EXPECT_TRUE(Eventually([&] { return MainInput() == Lines{"key 63"}; }));
    Stop();
}

TEST_F(RunningService, AnUnusableListenAddressListensNowhere) {
    sim.settings.SetString(kParameterKeyPath, "ListenAddress", "127.0.0.1");
    Start();
    EXPECT_TRUE(Eventually([&] {
        for (const sim::SimEventEntry& e : sim.eventLog.Entries()) {
            if (e.id == kEventSettingUnusable && e.strings.at(1) == "ListenAddress" &&
                e.strings.at(2) == "a value of type 1, not REG_DWORD; the server does not listen") {
                return true;
            }
        }
        return false;
    }));
    // An explicit listen request and six seconds of simulated time must not lead to a bind either:
    // an address that cannot be read is not replaced by the wildcard, which would open the server
    // on more addresses than intended.
    PostToDriver(WM_Listen);
    sim.kernel.AdvanceMs(6000);
    EXPECT_EQ(sim.kernel.CountCalls("Sockets.bind"), 0u);
    EXPECT_FALSE(sim.sockets.ListeningPort().has_value());
    Stop();
    EXPECT_TRUE(SocketEvents().empty());
}

// The reload control re-reads "Port", "PeerAddress" and "PeerMask": with
// no peer connected the server listens anew at once; a connected peer is
// left alone and the new settings count once it leaves.
TEST_F(RunningService, AReloadListensAnewOnceNoPeerIsConnected) {
    Start();
    ASSERT_TRUE(Logged({"40000004 5100"}));
    sim.settings.SetDword(kParameterKeyPath, "Port", 6000);
    // Control returns 0 when the request was taken; the effect follows on the driver thread and is
    // waited for through the log.
    EXPECT_EQ(sim.serviceManager.Control(kServiceControlParamChange), 0u);
    ASSERT_TRUE(Logged({"40000004 5100", "40000004 6000"}));
    EXPECT_FALSE(sim.sockets.Listening(5100));
    const PeerId peer = ConnectPeer(6000);
    ASSERT_TRUE(Logged({"40000004 5100", "40000004 6000", "40000003 127.0.0.1"}));
    sim.settings.SetDword(kParameterKeyPath, "Port", 7000);
    sim.settings.SetDword(kParameterKeyPath, "PeerAddress", 0xC0A80007);
    EXPECT_EQ(sim.serviceManager.Control(kServiceControlParamChange), 0u);
    sim.sockets.PeerSend(peer, {0x10, 0x3F});
    EXPECT_TRUE(Eventually([&] { return MainInput() == Lines{"key 63"}; }));  // still served
    EXPECT_FALSE(sim.sockets.PeerClosedByService(peer));
    // The peer's leaving is what puts the stored changes into force: the close is logged with
    // error 0, then the server listens on 7000.
    sim.sockets.PeerClose(peer);
    ASSERT_TRUE(
        Logged({"40000004 5100", "40000004 6000", "40000003 127.0.0.1", "80000005 0 OnClose", "40000004 7000"}));
    // Being turned away on the new port shows that the changed address was picked up along with
    // the port.
    const PeerId outsider = ConnectPeer(7000);  // 127.0.0.1 is no longer allowed
    EXPECT_TRUE(Eventually([&] { return sim.sockets.PeerClosedByService(outsider); }));
    Stop();
}

// A reload that cannot open the parameter key (deleted, or access denied,
// as a registry being restored gives) keeps the peer server where it was:
// before, every value fell back to its default and the port opened on every
// address to every station.
struct UnreadableKeyCase {
    const char* name;
    void (*spoil)(sim::SimSettings&);
    const char* error;
};

class UnreadableKeyAtReload : public RunningService, public ::testing::WithParamInterface<UnreadableKeyCase> {};

TEST_P(UnreadableKeyAtReload, KeepsThePeerServerWhereItWas) {
    const UnreadableKeyCase& c = GetParam();
    sim.settings.SetDword(kParameterKeyPath, "ListenAddress", 0x7F000002);
    sim.settings.SetDword(kParameterKeyPath, "PeerAddress", 0x7F000001);
    Start();
    ASSERT_TRUE(Logged({"40000004 5100"}));
    c.spoil(sim.settings);
    EXPECT_EQ(sim.serviceManager.Control(kServiceControlParamChange), 0u);
    auto warned = [&] {
        for (const sim::SimEventEntry& e : sim.eventLog.Entries()) {
            if (e.id == kEventSettingUnusable && e.strings.at(1) == "Parameter" &&
                e.strings.at(2).find(c.error) != std::string::npos &&
                e.strings.at(2).find("the settings in force stay") != std::string::npos)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(Eventually(warned));
    EXPECT_EQ(SocketEvents(), (Lines{"40000004 5100"})) << "listened anew";
    EXPECT_EQ(sim.sockets.PeerConnect(5100, sim::SimSockets::kLoopback, sim::SimSockets::kLoopback),
              sim::SimSockets::kNoPeer)
        << "the port opened on another address";
    const PeerId outsider = sim.sockets.PeerConnect(5100, 0x7F000003, 0x7F000002);
    EXPECT_TRUE(Eventually([&] { return sim.sockets.PeerClosedByService(outsider); })) << "the filter went";
    const PeerId peer = sim.sockets.PeerConnect(5100, sim::SimSockets::kLoopback, 0x7F000002);
    sim.sockets.PeerSend(peer, {0x10, 0x3F});
    EXPECT_TRUE(Eventually([&] { return MainInput() == Lines{"key 63"}; }));
    Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableKeyAtReload,
    ::testing::Values(
        UnreadableKeyCase{"Deleted", [](sim::SimSettings& s) { s.DeleteKey(kParameterKeyPath); }, "error 2"},
        UnreadableKeyCase{"AccessDenied", [](sim::SimSettings& s) { s.DenyAccess(kParameterKeyPath); }, "error 5"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunningService, PeerMaskWidensThePeerAddressToASubnet) {
    sim.settings.SetDword(kParameterKeyPath, "PeerAddress", 0xC0A80000);
    sim.settings.SetDword(kParameterKeyPath, "PeerMask", 0xFFFFFF00);
    Start();
    ASSERT_TRUE(Logged({"40000004 5100"}));
    ConnectPeer(5100, 0xC0A800C8);
    ASSERT_TRUE(Logged({"40000004 5100", "40000003 192.168.0.200"}));
    Stop();
}

TEST_F(RunningService, APeerMaskWithoutPeerAddressAdmitsAnyStation) {
    sim.settings.SetDword(kParameterKeyPath, "PeerMask", 0xFFFFFF00);
    Start();
    ASSERT_TRUE(Logged({"40000004 5100"}));
    ConnectPeer(5100, 0x0A000001);
    ASSERT_TRUE(Logged({"40000004 5100", "40000003 10.0.0.1"}));
    Stop();
}

TEST_F(RunningService, TheEndClosesTheSocketsAndCleansUpOnce) {
    Start();
    ASSERT_TRUE(Logged({"40000004 5100"}));
    const PeerId peer = ConnectPeer();
    ASSERT_TRUE(Logged({"40000004 5100", "40000003 127.0.0.1"}));
    Stop();
    // Destroying the object after a regular stop must not clean up a second time.
    service.reset();  // as at process exit
    EXPECT_EQ(sim.sockets.OpenSockets(), 0u);
    EXPECT_EQ(sim.sockets.Windows(), 0u);
    EXPECT_TRUE(sim.sockets.PeerClosedByService(peer));
    // One cleanup for the one startup, and a startup count of exactly 0 afterwards: above 0 a
    // cleanup would be missing.
    EXPECT_EQ(sim.kernel.CountCalls("Sockets.WSACleanup"), 1u);
    EXPECT_EQ(sim.sockets.StartupCount(), 0);
}

}  // namespace
}  // namespace zel::test
