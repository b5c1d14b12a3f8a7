// The worker thread's part in the peer socket: Windows Sockets start-up and
// clean-up, and the socket's callbacks.
#include <string>

#include "common/Params.h"
#include "common/ServiceLog.h"
#include "link/ZelThread.h"
#include "net/ListenAddress.h"
#include "net/PeerFilter.h"
#include "platform/MonitorText.h"

namespace zel {

namespace {

constexpr std::uint16_t kWinsockVersion = 0x0101;  // 1.1

// What a peer message becomes on the main thread; other types are dropped.
struct PeerRoute {
    std::uint8_t type;
    MainInput input;
    // True also makes OnPeerMessage publish the value as a switch rather than as a key.
    bool storesKeySwitch;
};
constexpr PeerRoute kPeerRoutes[] = {
    {kPeerTypeKeySwitch, MainInput::Switch, true},
    {kPeerTypeKey, MainInput::Key, false},
};

}  // namespace

void CZelThread::StartSockets() {
    if (socketsStarted_) return;
    platform.sockets.WSAStartup(kWinsockVersion);
    socket.owner = this;
    socket.status = &platform.status;
    socketsStarted_ = true;
}

void CZelThread::TeardownSockets() {
    if (!socketsStarted_) return;
    socket.CloseAll();
    platform.sockets.WSACleanup();
    socketsStarted_ = false;
}

// Stores the values only; the address counts from the next Listen, the filter from the next
// accepted connection.
void CZelThread::ConfigurePeer(const PeerFilter& filter, const ListenAddress& listen) {
    socket.SetPeerFilter(filter);
    socket.SetListenAddress(listen);
}

void CZelThread::OnSocketConnected(bool connected) {
    if (connected) return;
    socket.Close();
    socket.Listen(port);
}

// Whatever the peer held down is let up before anyone is listened for.
void CZelThread::OnSocketClosed() {
    // The key switch the peer set is off now: a query must not press it again.
    if (peerHeld_.SourceGone()) lastKeySwitch.store(0);
    PostReleases(peerHeld_, "peer");
    socket.Listen(port);
}

bool CZelThread::PostReleases(CHeldInput& held, const char* source) {
    return held.Flush([&](MainInput input, std::uint8_t value) {
        const MainPost posted = PostToMain(input, value);
        if (posted == MainPost::Posted) {
            if (input == MainInput::Key) {
                PublishKeyEvent(platform.monitor, source, value);
            } else {
                PublishKeySwitch(platform.monitor, source, value);
            }
        }
        return posted;
    });
}

void CZelThread::ReloadPeerSettings() {
    // A parameter key that cannot be opened now (deleted, access denied) says
    // nothing new: the settings in force stay, rather than defaults that
    // would open the port to every station on every address.
    SettingsKey key;
    const long opened = platform.settings.RegOpenKeyEx(kHkeyLocalMachine, kParameterKeyPath, 0, kKeyRead, &key);
    if (opened != static_cast<long>(kErrorSuccess)) {
        const std::string why =
            "the key cannot be opened at reload (error " + std::to_string(opened) + "); the settings in force stay";
        LogServiceEvent(platform.eventLog, kEventlogWarningType, kEventSettingUnusable, "Parameter", why.c_str());
        return;
    }
    platform.settings.RegCloseKey(key);
    const std::int32_t newPort = ReadServicePort(platform.settings);
    const PeerFilter filter = ReadPeerFilter(platform.settings, platform.eventLog);
    const ListenAddress listen = ReadListenAddress(platform.settings, platform.eventLog);
    const bool changed = newPort != port || !(filter == socket.peerFilter) || !(listen == socket.listenAddress);
    port = newPort;
    socket.SetPeerFilter(filter);
    socket.SetListenAddress(listen);
    if (changed && socket.state != SocketState::Connected) socket.Listen(port);
}

void CZelThread::PollSockets() {
    eventRate.Flush();
    PostReleases(peerHeld_, "peer");
    socket.DropOverduePeer();
    if (socket.ListenRetryDue()) socket.Listen(port);
}

bool CZelThread::OnPeerMessage(const PeerMessage& message) {
    for (const PeerRoute& route : kPeerRoutes) {
        if (route.type != message.Type()) continue;
        const std::uint8_t value = message.Payload(0);
        if (route.storesKeySwitch) lastKeySwitch.store(value);
        // Shown once, before the main thread can act on it; a held message
        // comes back here until it went.
        if (!peerMessageHeld_) {
            if (route.storesKeySwitch) {
                PublishKeySwitch(platform.monitor, "peer", value);
            } else {
                PublishKeyEvent(platform.monitor, "peer", value);
            }
        }
        // A peer's input waits behind the releases of the one before it.
        const bool room = PeerBacklog() < kPeerBacklogLimit;
        const MainPost posted = room && PostReleases(peerHeld_, "peer")
                                    ? PostToMain(route.input, value, MainSource::Peer)
                                    : MainPost::Refused;
        if (posted == MainPost::Posted) peerHeld_.Posted(route.input, value);
        peerMessageHeld_ = posted == MainPost::Refused;
        return !peerMessageHeld_;
    }
    return true;
}

MainPost CZelThread::PostToMain(MainInput input, std::uint8_t value, MainSource source) {
    if (owner == nullptr) return MainPost::Dropped;
    bool posted = false;
    switch (input) {
        case MainInput::Key:
            posted = owner->PostKey(value);
            break;
        case MainInput::Safety:
            posted = owner->PostSafety(value != 0);
            break;
        case MainInput::Switch:
            posted = owner->PostSwitch(value);
            break;
    }
    if (!posted) return owner->MainThreadKnown() ? MainPost::Refused : MainPost::Dropped;
    ++inputPosted_;
    // A ring that is full counts as a full backlog, so nothing is lost.
    if (source == MainSource::Peer && peerPostsCount_ < peerPosts_.size()) {
        peerPosts_[(peerPostsHead_ + peerPostsCount_++) % peerPosts_.size()] = inputPosted_;
    }
    return MainPost::Posted;
}

std::size_t CZelThread::PeerBacklog() {
    // The main thread takes its input in the order it was posted: the peer's
    // posts up to the number taken have gone.
    const std::uint64_t taken = owner == nullptr ? 0 : owner->InputTaken();
    while (peerPostsCount_ > 0 && peerPosts_[peerPostsHead_] <= taken) {
        peerPostsHead_ = (peerPostsHead_ + 1) % peerPosts_.size();
        --peerPostsCount_;
    }
    return peerPostsCount_;
}

}  // namespace zel
