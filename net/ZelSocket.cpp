#include "net/ZelSocket.h"

#include <cstdio>
#include <cstring>

#include "common/Messages.h"
#include "common/ServiceLog.h"

namespace zel {

namespace {

constexpr int kListenBacklog = 5;

struct DecimalText {
    char text[16];
    explicit DecimalText(int value) { std::snprintf(text, sizeof text, "%d", value); }
};

}  // namespace

CZelSocket::CZelSocket(ISockets& sockets, IEventLog& eventLog, CEventRateLimit& limited, IClock& clock)
    : CBaseSocket(sockets),
      eventLog(eventLog),
      limited(limited),
      clock(clock),
      candidates_{{sockets, *this}, {sockets, *this}, {sockets, *this}, {sockets, *this}} {}

bool CZelSocket::Listen(int port) {
    const DecimalText portText(port);
    if (state == SocketState::Connected) return true;
    // Whichever way it ends from here, the status shows what listens now.
    struct Reported {
        CZelSocket& socket;
        ~Reported() { socket.ReportState(); }
    } reported{*this};
    listenPort_ = port;
    if (state == SocketState::Listening) Close();
    state = SocketState::Listening;
    ResetConnection();
    // The stations of the listener replaced: gone with its backlog, or, if
    // already waiting beside it, kept only while the filter still admits them.
    acceptWaiting_ = false;
    for (CPeerCandidate& candidate : candidates_) {
        if (candidate.handle == kInvalidSocket || peerFilter.Admits(candidate.address)) continue;
        LogPeerDropped(candidate.handle, "no longer admitted by PeerAddress and PeerMask");
        candidate.Close();
    }
    retryDue_ = 0;
    if (listenAddress.unusable) return false;  // said when it was read: nothing listens

    int error;
    if (!OpenBoundSocket(static_cast<unsigned>(port), kSockStream, kFdAllEvents, listenAddress.address)) {
        error = sockets.WSAGetLastError();
    } else if (sockets.listen(handle, kListenBacklog) != kSocketError) {
        listenFailure_ = 0;
        LogServiceEvent(eventLog, kEventlogInformationType, kEventListening, portText.text);
        return true;
    } else {
        error = sockets.WSAGetLastError();
        if (error == kWsaEwouldblock) return true;
    }
    Close();
    // The interface may come later (a cable plugged in, an address given
    // out), and the program on the port may go: tried again, and said once
    // until it works.
    const bool addressMissing = error == kWsaEaddrnotavail && listenAddress.address != kInaddrAny;
    if (addressMissing || error == kWsaEaddrinuse) {
        const std::int64_t frequency = clock.QueryPerformanceFrequency();
        retryDue_ = clock.QueryPerformanceCounter() + frequency * kListenRetryMs / 1000;
        if (retryDue_ == 0) retryDue_ = 1;
        if (listenFailure_ == error) return false;
        listenFailure_ = error;
        const DecimalText errorText(error);
        LogServiceEvent(eventLog, kEventlogWarningType, kEventListenError, portText.text, errorText.text);
        if (!addressMissing) return false;
        char address[16];
        const std::uint32_t a = listenAddress.address;
        std::snprintf(address, sizeof address, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
        LogServiceEvent(eventLog, kEventlogWarningType, kEventListenAddressMissing, address);
        return false;
    }
    const DecimalText errorText(error);
    LogServiceEvent(eventLog, kEventlogWarningType, kEventListenError, portText.text, errorText.text);
    return false;
}

bool CZelSocket::ListenRetryDue() const {
    return state == SocketState::Listening && handle == kInvalidSocket && retryDue_ != 0 &&
           clock.QueryPerformanceCounter() >= retryDue_;
}

void CZelSocket::OnAccept(int error) {
    if (error != 0) {
        LogSocketError(error, "OnAccept");
        state = SocketState::Idle;
        Close();
        ReportState();
        if (owner != nullptr) owner->OnSocketConnected(false);
        return;
    }
    CPeerCandidate* place = FreeCandidate();
    if (place == nullptr) {
        // Not accepted yet: no FD_ACCEPT comes again until accept is called.
        acceptWaiting_ = true;
        return;
    }

    CBaseSocket accepted(sockets);
    SockAddrIn address;
    int addressLength = static_cast<int>(sizeof address);
    if (!Accept(accepted, &address, &addressLength)) {
        const int acceptError = sockets.WSAGetLastError();
        if (acceptError == kWsaEwouldblock) return;  // the station left the backlog meanwhile
        FailAccept(acceptError);
        return;
    }
    if (!peerFilter.Admits(HostAddressOf(address))) {
        // Only this connection goes: the listener and the connections
        // waiting in its backlog stay as they are.
        accepted.Close();
        const DecimalText errorText(kWsaEacces);
        limited.Log(kEventlogWarningType, kEventSocketError, errorText.text, "Accept");
        return;
    }

    const SocketHandle released = accepted.ReleaseSocket();
    if (released == kInvalidSocket) {
        const int releaseError = sockets.WSAGetLastError();
        accepted.Close();
        FailAccept(releaseError);
        return;
    }
    // It waits beside the listener until its first whole message.
    if (!place->AdoptSocket(released, kFdRead | kFdClose)) {
        // Without its registration the connection would never be heard.
        LogSocketError(sockets.WSAGetLastError(), "Accept");
        place->Close();
        return;
    }
    place->stream.Reset();
    place->address = HostAddressOf(address);
    place->since = clock.QueryPerformanceCounter();
    place->due = DueIn(kPeerMessageTimeMs);
    sockets.IoctlKeepAliveVals(place->handle, kPeerKeepAlive);  // without it the peer is served all the same
    LogPeerConnected(place->handle);
}

void CZelSocket::FailAccept(int error) {
    LogSocketError(error, "Accept");
    state = SocketState::Idle;
    Close();
    ReportState();
    if (owner != nullptr) owner->OnSocketConnected(false);
}

void CZelSocket::OnConnect(int error) {
    if (error == 0) {
        LogPeerConnected();
        state = SocketState::Connected;
        ReportState();
        if (owner != nullptr) owner->OnSocketConnected(true);
        return;
    }
    LogSocketError(error, "OnConnect");
    state = SocketState::Idle;
    Close();
    if (owner != nullptr) owner->OnSocketConnected(false);
}

void CZelSocket::OnClose(int error) {
    if (held_) {
        // The message received before the close goes first.
        closeHeld_ = true;
        heldCloseError_ = error;
        return;
    }
    LogSocketError(error, "OnClose");
    state = SocketState::Idle;
    Close();
    ResetConnection();
    ReportState();
    if (owner != nullptr) owner->OnSocketClosed();
}

std::int64_t CZelSocket::DueIn(std::uint32_t ms) const {
    const std::int64_t due = clock.QueryPerformanceCounter() + clock.QueryPerformanceFrequency() * ms / 1000;
    return due == 0 ? 1 : due;
}

void CPeerCandidate::OnReceive(int error) { server_.OnCandidateReceive(*this, error); }

void CPeerCandidate::OnClose(int error) { server_.OnCandidateClose(*this, error); }

CPeerCandidate* CZelSocket::FreeCandidate() {
    for (CPeerCandidate& candidate : candidates_) {
        if (candidate.handle == kInvalidSocket) return &candidate;
    }
    return nullptr;
}

int CZelSocket::Candidates() const {
    int count = 0;
    for (const CPeerCandidate& candidate : candidates_) count += candidate.handle != kInvalidSocket ? 1 : 0;
    return count;
}

bool CZelSocket::RouteNotification(const Message& msg) {
    if (IsNotification(msg)) {
        OnNotification(msg.lParam);
        return true;
    }
    for (CPeerCandidate& candidate : candidates_) {
        if (candidate.IsNotification(msg)) {
            candidate.OnNotification(msg.lParam);
            return true;
        }
    }
    return false;
}

void CZelSocket::OnCandidateReceive(CPeerCandidate& candidate, int error) {
    sockets.WSAAsyncSelect(candidate.handle, candidate.sinkWindow, WM_CROSS_SOCKET, 0);
    if (error != 0) {
        LogSocketError(error, "OnReceive");
    } else {
        std::uint32_t count = 0;
        if (sockets.IoctlFionread(candidate.handle, &count) != kSocketError && count >= 1) {
            for (;;) {
                const std::size_t needed = candidate.stream.Needed();
                const int got =
                    sockets.recv(candidate.handle, candidate.stream.WritePosition(), static_cast<int>(needed), 0);
                if (got < 1) break;
                PeerMessage first;
                if (candidate.stream.Commit(static_cast<std::size_t>(got), &first)) {
                    Promote(candidate, first);
                    return;
                }
                if (static_cast<std::size_t>(got) < needed) break;
            }
        }
    }
    sockets.WSAAsyncSelect(candidate.handle, candidate.sinkWindow, WM_CROSS_SOCKET, kFdRead | kFdClose);
}

void CZelSocket::OnCandidateClose(CPeerCandidate& candidate, int error) {
    LogSocketError(error, "OnClose");
    EndCandidate(candidate);
}

void CZelSocket::Promote(CPeerCandidate& candidate, const PeerMessage& first) {
    // It talks: from now on it is the one peer, and no one else is listened
    // for; the stations waiting beside it and behind it go.
    Close();
    acceptWaiting_ = false;
    for (CPeerCandidate& other : candidates_) {
        if (&other == &candidate || other.handle == kInvalidSocket) continue;
        LogPeerDropped(other.handle, "another station's message came first");
        other.Close();
    }
    const SocketHandle released = candidate.ReleaseSocket();
    ResetConnection();
    if (released == kInvalidSocket || !AdoptSocket(released, kFdAllEvents)) {
        const int adoptError = sockets.WSAGetLastError();
        if (released == kInvalidSocket) candidate.Close();
        FailAccept(adoptError);
        return;
    }
    state = SocketState::Connected;
    ReportState();
    if (owner != nullptr) owner->OnSocketConnected(true);
    if (owner != nullptr && !owner->OnPeerMessage(first)) {
        heldMessage_ = first;
        held_ = true;
        sockets.WSAAsyncSelect(handle, sinkWindow, WM_CROSS_SOCKET, kFdAllEvents & ~kFdRead);
    }
}

void CZelSocket::EndCandidate(CPeerCandidate& candidate) {
    candidate.Close();
    candidate.stream.Reset();
    candidate.due = 0;
    TakeWaitingStation();
}

void CZelSocket::TakeWaitingStation() {
    if (!acceptWaiting_ || state != SocketState::Listening || handle == kInvalidSocket) return;
    acceptWaiting_ = false;
    OnAccept(0);
}

std::int64_t CZelSocket::CandidateDue(const CPeerCandidate& candidate) const {
    if (!acceptWaiting_) return candidate.due;
    const std::int64_t pressed = candidate.since + clock.QueryPerformanceFrequency() * kPeerCandidateTimeFullMs / 1000;
    return pressed < candidate.due ? pressed : candidate.due;
}

std::int64_t CZelSocket::PeerMessageDue() const {
    std::int64_t first = 0;
    for (const CPeerCandidate& candidate : candidates_) {
        if (candidate.handle == kInvalidSocket) continue;
        const std::int64_t due = CandidateDue(candidate);
        if (first == 0 || due < first) first = due;
    }
    // A message held for the main thread stops the reading, not the peer.
    if (state == SocketState::Connected && !held_ && messageDue_ != 0 && (first == 0 || messageDue_ < first)) {
        first = messageDue_;
    }
    return first;
}

void CZelSocket::LogPeerDropped(SocketHandle s, const char* why) {
    char text[16] = "unknown";
    SockAddrIn address;
    if (sockets.getpeername(s, &address) != kSocketError) {
        std::uint8_t bytes[4];
        std::memcpy(bytes, &address.address, sizeof bytes);
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    }
    LogServiceEvent(eventLog, kEventlogWarningType, kEventPeerDropped, text, why);
}

void CZelSocket::DropOverduePeer() {
    const std::int64_t now = clock.QueryPerformanceCounter();
    char why[96];
    for (CPeerCandidate& candidate : candidates_) {
        if (candidate.handle == kInvalidSocket || now < CandidateDue(candidate)) continue;
        const bool pressed = now < candidate.due;
        std::snprintf(why, sizeof why, "no whole message within %u s of connecting%s",
                      static_cast<unsigned>((pressed ? kPeerCandidateTimeFullMs : kPeerMessageTimeMs) / 1000),
                      pressed ? ", with every place taken" : "");
        LogPeerDropped(candidate.handle, why);
        EndCandidate(candidate);
    }
    if (state != SocketState::Connected || held_ || messageDue_ == 0 || now < messageDue_) return;
    std::snprintf(why, sizeof why, "a message left unfinished for %u s",
                  static_cast<unsigned>(kPeerMessageTimeMs / 1000));
    LogPeerDropped(handle, why);
    state = SocketState::Idle;
    Close();
    ResetConnection();
    ReportState();
    if (owner != nullptr) owner->OnSocketClosed();
}

void CZelSocket::TrackMessageTime() {
    if (!stream_.Partial()) {
        messageDue_ = 0;
    } else if (messageDue_ == 0) {
        messageDue_ = DueIn(kPeerMessageTimeMs);
    }
}

void CZelSocket::CloseAll() {
    Close();
    for (CPeerCandidate& candidate : candidates_) candidate.Close();
    acceptWaiting_ = false;
    ReportState();
}

void CZelSocket::ReportState() {
    if (status == nullptr) return;
    char text[24];
    if (state == SocketState::Connected && handle != kInvalidSocket) {
        status->PeerListening("");
        SockAddrIn address;
        if (sockets.getpeername(handle, &address) == kSocketError) {
            status->PeerConnected("an unknown address");
            return;
        }
        const std::uint32_t a = HostAddressOf(address);
        std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF,
                      unsigned{HostToNet16(address.port)});
        status->PeerConnected(text);
        return;
    }
    status->PeerConnected("");
    if (state != SocketState::Listening || handle == kInvalidSocket) {
        status->PeerListening("");
        return;
    }
    const std::uint32_t a = listenAddress.address;
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%d", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF,
                  listenPort_);
    status->PeerListening(text);
}

void CZelSocket::OnReceive(int error) {
    if (held_) return;  // an FD_READ from before the hold: reading resumes after it
    // With the registration off, the recv calls below post no FD_READ of their own; the call at
    // the end brings the next one.
    sockets.WSAAsyncSelect(handle, sinkWindow, WM_CROSS_SOCKET, 0);
    if (error != 0) {
        LogSocketError(error, "OnReceive");
    } else {
        ReadPeerMessage();
    }
    // Re-enabled, the socket posts a fresh FD_READ while bytes remain, so a
    // burst is read one message per notification. A held message keeps
    // FD_READ off until it went.
    sockets.WSAAsyncSelect(handle, sinkWindow, WM_CROSS_SOCKET, held_ ? kFdAllEvents & ~kFdRead : kFdAllEvents);
}

// Offers the held message again; with no owner it counts as taken.
void CZelSocket::RetryHeldMessage() {
    if (!held_) return;
    if (owner != nullptr && !owner->OnPeerMessage(heldMessage_)) return;
    // Cleared before OnClose, which would otherwise postpone the close again.
    held_ = false;
    if (closeHeld_) {
        closeHeld_ = false;
        OnClose(heldCloseError_);
        return;
    }
    if (handle != kInvalidSocket) sockets.WSAAsyncSelect(handle, sinkWindow, WM_CROSS_SOCKET, kFdAllEvents);
}

bool CZelSocket::ReadPeerMessage() {
    std::uint32_t count = 0;
    if (sockets.IoctlFionread(handle, &count) == kSocketError || count < 1) return false;
    for (;;) {
        const std::size_t needed = stream_.Needed();
        const int got = sockets.recv(handle, stream_.WritePosition(), static_cast<int>(needed), 0);
        if (got < 1) return false;  // what was taken stays with the message in progress
        PeerMessage message;
        if (stream_.Commit(static_cast<std::size_t>(got), &message)) {
            TrackMessageTime();
            if (owner != nullptr && !owner->OnPeerMessage(message)) {
                heldMessage_ = message;
                held_ = true;
            }
            return true;
        }
        TrackMessageTime();
        if (static_cast<std::size_t>(got) < needed) return false;  // the rest is still on its way
    }
}

// True means the connection has not failed, not that the message went. The rest of an earlier
// message must go first, or the peer would read the stream out of step.
bool CZelSocket::SendToPeer(const PeerSelectMessage& message) {
    if (message[0] != kPeerSelectType) return false;
    if (unsentSize_ != 0) {
        const Flush earlier = FlushUnsent();
        if (earlier == Flush::Failed) return false;
        if (earlier == Flush::Blocked) return true;  // would block: this message is dropped
    }
    std::memcpy(unsent_, message.data(), kPeerSelectSize);
    unsentSize_ = kPeerSelectSize;
    return FlushUnsent() != Flush::Failed;
}

// Blocked keeps the rest for OnSend or the next SendToPeer; Failed discards it.
CZelSocket::Flush CZelSocket::FlushUnsent() {
    while (unsentSize_ != 0) {
        const int sent = sockets.send(handle, unsent_, static_cast<int>(unsentSize_), 0);
        if (sent == kSocketError) {
            if (sockets.WSAGetLastError() == kWsaEwouldblock) return Flush::Blocked;
            unsentSize_ = 0;
            return Flush::Failed;
        }
        if (sent <= 0) return Flush::Blocked;
        const auto taken = static_cast<std::size_t>(sent) < unsentSize_ ? static_cast<std::size_t>(sent) : unsentSize_;
        // After 3 of 5 bytes went, the last 2 move to the front and unsentSize_ becomes 2.
        std::memmove(unsent_, unsent_ + taken, unsentSize_ - taken);
        unsentSize_ -= taken;
    }
    return Flush::Done;
}

void CZelSocket::OnSend(int error) {
    if (error == 0 && unsentSize_ != 0) FlushUnsent();
}

void CZelSocket::ResetConnection() {
    messageDue_ = 0;
    stream_.Reset();
    unsentSize_ = 0;
    held_ = false;
    closeHeld_ = false;
}

void CZelSocket::LogSocketError(int error, const char* handlerName) {
    const DecimalText errorText(error);
    LogServiceEvent(eventLog, kEventlogWarningType, kEventSocketError, errorText.text, handlerName);
}

void CZelSocket::LogPeerConnected() { LogPeerConnected(handle); }

void CZelSocket::LogPeerConnected(SocketHandle s) {
    SockAddrIn address;
    char text[16] = "unknown";
    if (sockets.getpeername(s, &address) != kSocketError) {
        std::uint8_t bytes[4];
        std::memcpy(bytes, &address.address, sizeof bytes);
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    }
    LogServiceEvent(eventLog, kEventlogInformationType, kEventConnectedTo, text);
}

}  // namespace zel
