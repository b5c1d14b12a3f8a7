// The one-peer TCP server of the remote pendant: listens on the service's
// port on every IPv4 interface, accepts one peer at a time and stops
// listening while it is connected, reads its key and key-switch messages and
// hands them to the owning thread, and sends it 5-byte messages. When the peer
// leaves or a step fails it logs the event and listens again. Runs entirely
// on the owning thread, which routes the socket's notifications to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/EventRateLimit.h"
#include "net/BaseSocket.h"
#include "net/ListenAddress.h"
#include "net/PeerFilter.h"
#include "net/PeerProtocol.h"
#include "net/PeerStream.h"
#include "platform/Clock.h"
#include "platform/EventLog.h"
#include "platform/StatusReport.h"

namespace zel {

// What the socket tells the thread that owns it, on that thread.
class ISocketOwner {
public:
    // A peer came in (true), or an accept or connect failed (false).
    virtual void OnSocketConnected(bool connected) = 0;
    // The peer's connection ended.
    virtual void OnSocketClosed() = 0;
    // A whole message from the peer: false when it could not be passed on
    // yet, so the socket keeps it and offers it again; true when it is done
    // with.
    virtual bool OnPeerMessage(const PeerMessage& message) = 0;

protected:
    ~ISocketOwner() = default;
};

enum class SocketState : std::int32_t { Idle = 0, Listening = 1, Connected = 2 };

// Keep-alive on the peer's connection, so that a peer that vanished without
// a word (cable pulled, machine off) frees the one place within a minute:
// probes after 30 s of silence, every 5 s, three unanswered end it. Nothing
// changes on the wire while the peer answers.
inline constexpr TcpKeepAlive kPeerKeepAlive{1, 30000, 5000, 3};

// A peer must send a whole message this long after it connected, and finish
// every message it begins this long after its first byte, else it is
// dropped: a client that sends nothing, or half a message, cannot hold the
// one place.
inline constexpr std::uint32_t kPeerMessageTimeMs = 5000;
// Connections that have not sent a whole message yet wait beside the
// listener, this many at once; the first to complete one is the peer. With
// every place taken, a new station waits in the backlog until one is free
// (at most kPeerMessageTimeMs).
inline constexpr int kPeerCandidates = 4;
// While every place is taken and a station waits, a candidate has only this
// long from its connect (as sshd's MaxStartups drops early under pressure):
// a flood of silent clients passes through the places quickly.
inline constexpr std::uint32_t kPeerCandidateTimeFullMs = 1000;

class CZelSocket;

// A connection that has not sent a whole message yet.
class CPeerCandidate : public CBaseSocket {
public:
    CPeerCandidate(ISockets& sockets, CZelSocket& server) : CBaseSocket(sockets), server_(server) {}

    void OnReceive(int error) override;
    void OnClose(int error) override;

    CPeerStream stream;
    std::int64_t since = 0;     // counter value of its connect
    std::int64_t due = 0;       // by which its first whole message must be in
    std::uint32_t address = 0;  // the station's, host order

private:
    CZelSocket& server_;
};

class CZelSocket : public CBaseSocket {
public:
    // Refusals are logged through `limited`, at most one line a second.
    CZelSocket(ISockets& sockets, IEventLog& eventLog, CEventRateLimit& limited, IClock& clock);

    // Opens a listener on the port (replacing one that listens); does nothing
    // while a peer is connected. True when listening, connected, or listen
    // would block.
    bool Listen(int port);
    // Reads what the message in progress needs; true when that completed a
    // message, which went to the owner (or is held, when the owner could not
    // pass it on yet).
    bool ReadPeerMessage();
    // A whole message the owner could not pass on yet: while it is held
    // nothing more is read (FD_READ stays off, so the peer is slowed by TCP
    // flow control) and a close waits behind it.
    bool HoldsMessage() const { return held_; }
    // Offers the held message to the owner again. Once it went, a close that
    // came meanwhile is handled, or else reading resumes.
    void RetryHeldMessage();
    // Sends a 5-byte message of type 0x10. True when sent, when the socket
    // would block, or when part of it waits for FD_WRITE.
    bool SendToPeer(const PeerSelectMessage& message);
    void LogSocketError(int error, const char* handlerName);
    void LogPeerConnected();

    void OnAccept(int error) override;
    void OnConnect(int error) override;
    void OnClose(int error) override;
    void OnReceive(int error) override;
    void OnSend(int error) override;

    void SetPeerFilter(const PeerFilter& filter) { peerFilter = filter; }
    // Where the next Listen binds.
    void SetListenAddress(const ListenAddress& address) { listenAddress = address; }
    // A listen that failed because no local interface holds the listen
    // address, or because the port is in use, is tried again this long
    // after (on the owner's loop turn).
    static constexpr std::uint32_t kListenRetryMs = 5000;
    // True when such a retry is due now.
    bool ListenRetryDue() const;

    // The earliest counter value by which a message in progress must be
    // whole (a candidate's first, or one the peer began); 0 for none.
    std::int64_t PeerMessageDue() const;
    // Drops every connection whose message is overdue, each with one log
    // line: a candidate frees its place for the next station, the peer is
    // closed as if it had left.
    void DropOverduePeer();
    // A notification of the listener or peer, or of a candidate, handled;
    // false when it belongs to none of them.
    bool RouteNotification(const Message& msg);
    // Connections waiting to send their first whole message.
    int Candidates() const;
    // Closes the peer or listener and every candidate.
    void CloseAll();

    ISocketOwner* owner = nullptr;
    // Told where the listener waits and who the peer is after every change.
    IStatusReport* status = nullptr;
    SocketState state = SocketState::Idle;
    IEventLog& eventLog;
    CEventRateLimit& limited;
    IClock& clock;
    PeerFilter peerFilter;
    ListenAddress listenAddress;

    // Bytes of an outgoing message a short send left over (at most one message).
    std::size_t UnsentBytes() const { return unsentSize_; }

private:
    enum class Flush { Done, Blocked, Failed };
    Flush FlushUnsent();
    // A failed accept: logged under "Accept", the socket closed, the owner
    // told, which listens again.
    void FailAccept(int error);
    // Tells `status` the listener's address and the peer's, as they are now.
    void ReportState();
    friend class CPeerCandidate;

    // A new connection, or none: no partial message, nothing left to send.
    void ResetConnection();
    // The time of the peer's message in progress: set when one begins,
    // cleared when it is whole.
    void TrackMessageTime();
    std::int64_t DueIn(std::uint32_t ms) const;
    void LogPeerConnected(SocketHandle s);
    void LogPeerDropped(SocketHandle s, const char* why);

    // Candidates: reading toward the first whole message, which makes the
    // candidate the peer (the listener and the other candidates go).
    void OnCandidateReceive(CPeerCandidate& candidate, int error);
    void OnCandidateClose(CPeerCandidate& candidate, int error);
    void Promote(CPeerCandidate& candidate, const PeerMessage& first);
    // Closes a candidate and frees its place; a station left waiting in the
    // backlog is taken at once.
    void EndCandidate(CPeerCandidate& candidate);
    CPeerCandidate* FreeCandidate();
    void TakeWaitingStation();
    // When the candidate's time is over: sooner while a station waits.
    std::int64_t CandidateDue(const CPeerCandidate& candidate) const;

    // Listen failed for an address no interface holds, or a port another
    // program holds: retried from then on, the warning written once (per
    // error) until listening works again. 0: no such failure.
    int listenFailure_ = 0;
    std::int64_t retryDue_ = 0;  // counter value of the next try
    int listenPort_ = 0;         // the port of the last Listen

    CPeerCandidate candidates_[kPeerCandidates];
    // An FD_ACCEPT came while every candidate place was taken: the station
    // waits in the backlog until one is free.
    bool acceptWaiting_ = false;
    std::int64_t messageDue_ = 0;  // the peer's message in progress; 0 for none

    CPeerStream stream_;
    PeerMessage heldMessage_{};
    bool held_ = false;
    bool closeHeld_ = false;
    int heldCloseError_ = 0;
    std::uint8_t unsent_[kPeerSelectSize] = {};
    std::size_t unsentSize_ = 0;
};

}  // namespace zel
