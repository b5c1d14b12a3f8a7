#include "platform/posix/agent/PosixSessionAgentHost.h"

#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/HopStamps.h"
#include "platform/posix/agent/AgentBackend.h"
#include "platform/posix/desktop/UinputInput.h"

namespace zel::posix {
namespace {

constexpr auto kRefusalWindow = std::chrono::seconds(10);
constexpr unsigned kRefusalLinesPerWindow = 5;
constexpr std::uint8_t kAgentRelay = static_cast<std::uint8_t>(AgentBackendKind::UinputRelay);

std::string UserName(uid_t uid) {
    char buffer[4096];
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_name;
    return "uid " + std::to_string(uid);
}

void SendAnswer(int fd, std::uint8_t kind, std::uint8_t value) {
    const std::uint8_t bytes[2] = {kind, value};
    (void)::send(fd, bytes, sizeof bytes, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Before a refused connection is closed: what it sent is thrown away unread,
// or the kernel would reset the connection and the client could not read
// the refusal.
void SendRefusal(int fd, WireRefusal reason) {
    SendAnswer(fd, kWireRefused, static_cast<std::uint8_t>(reason));
    std::uint8_t discard[kMaxAgentMessage];
    for (int i = 0; i < 64 && ::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
    }
}

}  // namespace

PosixSessionAgentHost::PosixSessionAgentHost(IMessageQueue& queue, SessionAgentHostOptions options)
    : queue_(queue), options_(std::move(options)) {
    if (!options_.openRelay) {
        options_.openRelay = [](std::string* error) { return OpenUinputSink(nullptr, error); };
    }
    if (!options_.openDirectory) {
        const std::string user = options_.agentUser;
        options_.openDirectory = [user](std::string* said) { return OpenSessionDirectory(user, said); };
    }
}

PosixSessionAgentHost::~PosixSessionAgentHost() { Stop(); }

void PosixSessionAgentHost::Say(const std::string& line) {
    if (options_.report) options_.report("session agents: " + line);
}

void PosixSessionAgentHost::SayRefusal(const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    if (now - refusalWindow_ >= kRefusalWindow) {
        if (refusalsUnsaid_ > 0) Say(std::to_string(refusalsUnsaid_) + " more refusals not logged");
        refusalWindow_ = now;
        refusalLines_ = 0;
        refusalsUnsaid_ = 0;
    }
    if (refusalLines_ < kRefusalLinesPerWindow) {
        ++refusalLines_;
        Say(line);
    } else {
        ++refusalsUnsaid_;
    }
}

bool PosixSessionAgentHost::Start(ThreadId notifyThread, MessageId message) {
    if (thread_.joinable()) return true;
    notifyThread_ = notifyThread;
    message_ = message;
    std::string said;
    directory_ = options_.openDirectory(&said);
    Say(said);
    if (!directory_->AcceptsAnyone()) return false;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (options_.socketPath.empty() || options_.socketPath.size() >= sizeof address.sun_path) {
        Say("the agent socket path \"" + options_.socketPath + "\" is empty or too long; no session agent can connect");
        return false;
    }
    std::memcpy(address.sun_path, options_.socketPath.c_str(), options_.socketPath.size() + 1);
    UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // A socket left by an earlier run goes; anything else there stays.
    struct stat old {};
    if (::lstat(options_.socketPath.c_str(), &old) == 0 && S_ISSOCK(old.st_mode)) ::unlink(options_.socketPath.c_str());
    if (!listener || ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.Get(), 16) != 0) {
        Say("cannot listen on " + options_.socketPath + ": " + std::strerror(errno) +
            " (check that its folder exists and is the daemon's; set another with --agent-socket)");
        return false;
    }
    // Anyone may connect: the credentials decide, before a byte is read.
    ::chmod(options_.socketPath.c_str(), 0666);
    struct stat made {};
    if (::stat(options_.socketPath.c_str(), &made) == 0) socketInode_ = made.st_ino;
    wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    listener_ = std::move(listener);
    activeSession_ = directory_->ActiveSession();
    Say("listening on " + options_.socketPath);
    stopping_.store(false);
    thread_ = std::thread([this] { Run(); });
    return true;
}

void PosixSessionAgentHost::Stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto wrote = ::write(wake_.Get(), &one, sizeof one);
    thread_.join();
    std::lock_guard lock(mutex_);
    for (Agent& agent : agents_) {
        if (!agent.fd) continue;
        if (!agent.welcomed)
            SendAnswer(agent.fd.Get(), kWireRefused, static_cast<std::uint8_t>(WireRefusal::DaemonStopping));
        ReleaseRelay(agent);
        agent = Agent{};
    }
    struct stat now {};
    if (::stat(options_.socketPath.c_str(), &now) == 0 && now.st_ino == socketInode_)
        ::unlink(options_.socketPath.c_str());
    listener_.Reset();
}

void PosixSessionAgentHost::Post(SessionAgentNotice notice, SessionAgentId agent) {
    queue_.PostThreadMessage(notifyThread_, message_, static_cast<WParam>(notice), static_cast<LParam>(agent));
}

void PosixSessionAgentHost::Run() {
    while (!stopping_.load()) {
        pollfd fds[3 + kMaxAgentConnections];
        Agent* owners[3 + kMaxAgentConnections] = {};
        nfds_t count = 0;
        fds[count++] = {wake_.Get(), POLLIN, 0};
        fds[count++] = {listener_.Get(), POLLIN, 0};
        const int watch = directory_->WatchFd();
        if (watch >= 0) fds[count++] = {watch, POLLIN, 0};
        // Without a watch the seat is looked at every second.
        int timeout = watch >= 0 ? -1 : 1000;
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex_);
            for (Agent& agent : agents_) {
                if (!agent.fd) continue;
                if (!agent.welcomed) {
                    const auto left =
                        std::chrono::duration_cast<std::chrono::milliseconds>(agent.helloBy - now).count();
                    if (left <= 0) {
                        Refuse(agent, WireRefusal::BadHello, "sent no hello within 2 s");
                        continue;
                    }
                    timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
                }
                owners[count] = &agent;
                fds[count++] = {agent.fd.Get(), static_cast<short>(POLLIN | (agent.pendingCount > 0 ? POLLOUT : 0)), 0};
            }
        }
        if (::poll(fds, count, timeout) < 0 && errno != EINTR) {
            Say(std::string("poll failed: ") + std::strerror(errno) + "; session agents are no longer served");
            return;
        }
        if (stopping_.load()) return;
        if (fds[0].revents & POLLIN) {
            std::uint64_t woken = 0;
            [[maybe_unused]] auto got = ::read(wake_.Get(), &woken, sizeof woken);
        }
        if (fds[1].revents & POLLIN) Accept();
        if (watch < 0) {
            FollowSeat();
        } else if (fds[2].revents & POLLIN) {
            directory_->Flush();
            FollowSeat();
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (owners[i] == nullptr || fds[i].revents == 0) continue;
            std::lock_guard lock(mutex_);
            if (owners[i]->fd.Get() != fds[i].fd) continue;
            if (fds[i].revents & POLLOUT) FlushPending(*owners[i]);
            if (owners[i]->fd && (fds[i].revents & ~POLLOUT) != 0) Read(*owners[i]);
        }
    }
}

void PosixSessionAgentHost::Accept() {
    UniqueFd fd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        SayRefusal(std::string("refused a connection whose credentials cannot be read: ") + std::strerror(errno));
        return;
    }
    const std::string who = UserName(credentials.uid) + " (" + std::to_string(credentials.uid) + "), pid " +
                            std::to_string(credentials.pid);
    WireRefusal reason = WireRefusal::NotAllowed;
    if (!directory_->MayConnect(credentials.uid, &reason)) {
        SendRefusal(fd.Get(), reason);
        SayRefusal("refused " + who + ": " + WireRefusalText(reason));
        return;
    }
    std::lock_guard lock(mutex_);
    for (Agent& agent : agents_) {
        if (agent.fd) continue;
        agent.fd = std::move(fd);
        agent.id = nextId_++;
        agent.uid = credentials.uid;
        agent.pid = credentials.pid;
        agent.user = UserName(credentials.uid);
        agent.helloBy = std::chrono::steady_clock::now() + kAgentHelloTimeout;
        return;
    }
    SayRefusal("refused " + who + ": " + std::to_string(kMaxAgentConnections) + " agent connections are open already");
}

void PosixSessionAgentHost::Read(Agent& agent) {
    std::uint8_t bytes[kMaxAgentMessage + 1];
    for (;;) {
        const ssize_t n = ::recv(agent.fd.Get(), bytes, sizeof bytes, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            return Drop(agent, std::string("its connection failed: ") + std::strerror(errno));
        }
        if (n == 0) return Drop(agent, "it closed its connection");
        if (static_cast<std::size_t>(n) > kMaxAgentMessage) {
            if (!agent.welcomed)
                return Refuse(agent, WireRefusal::BadHello, "a message longer than any the agent sends");
            return Drop(agent, "it sent a message longer than any the agent sends");
        }
        if (!agent.welcomed) {
            OnHello(agent, bytes, static_cast<std::size_t>(n));
        } else {
            OnEvent(agent, bytes, static_cast<std::size_t>(n));
        }
        if (!agent.fd) return;
    }
}

void PosixSessionAgentHost::OnHello(Agent& agent, const std::uint8_t* bytes, std::size_t size) {
    const auto hello = DecodeHello(bytes, size);
    if (!hello) return Refuse(agent, WireRefusal::BadHello, "");
    if (hello->version != kAgentWireVersion) return Refuse(agent, WireRefusal::Version, "");
    std::string session;
    WireRefusal reason = WireRefusal::NoSession;
    if (!directory_->SessionOf(agent.uid, agent.pid, hello->sessionId, &session, &reason)) {
        return Refuse(agent, reason, hello->sessionId.empty() ? "" : "it names session " + hello->sessionId);
    }
    for (const Agent& other : agents_) {
        if (&other != &agent && other.fd && other.welcomed && other.session == session) {
            return Refuse(agent, WireRefusal::SecondAgent,
                          "session " + session + " is served by pid " + std::to_string(other.pid));
        }
    }
    if (hello->backend == kAgentRelay && !relay_) {
        std::string error;
        relay_ = options_.openRelay(&error);
        if (!relay_) return Refuse(agent, WireRefusal::NoUinput, error);
    }
    agent.session = session;
    agent.backend = hello->backend;
    agent.welcomed = true;
    SendAnswer(agent.fd.Get(), kWireWelcome, 0);
    Post(SessionAgentNotice::Joined, agent.id);
}

void PosixSessionAgentHost::OnEvent(Agent& agent, const std::uint8_t* bytes, std::size_t size) {
    const auto event = DecodeEvent(bytes, size);
    if (!event || agent.backend != kAgentRelay) return Drop(agent, "it sent a message that is not an input event");
    // Only the active session's agent types on the seat.
    if (agent.session != activeSession_ || !relay_) return;
    switch (event->type) {
        case WireType::Key:
            relay_->Key(event->code, event->value);
            agent.relayDown.set(event->code, event->value != 0);
            break;
        case WireType::Button:
            relay_->Button(event->code, event->value != 0);
            agent.relayDown.set(event->code, event->value != 0);
            break;
        case WireType::Move:
            relay_->Move(event->dx, event->dy);
            break;
        case WireType::Sync:
            relay_->Sync();
            break;
        case WireType::Hello:
            break;
    }
}

void PosixSessionAgentHost::ReleaseRelay(Agent& agent) {
    if (!relay_ || agent.relayDown.none()) return;
    for (std::size_t code = 0; code < agent.relayDown.size(); ++code) {
        if (!agent.relayDown.test(code)) continue;
        if (code >= 0x110 && code <= 0x117) {
            relay_->Button(static_cast<std::uint16_t>(code), false);
        } else {
            relay_->Key(static_cast<std::uint16_t>(code), 0);
        }
    }
    relay_->Sync();
    agent.relayDown.reset();
}

std::string PosixSessionAgentHost::Text(const Agent& agent) const {
    const char* backend = AgentBackendName(static_cast<AgentBackendKind>(agent.backend));
    return "user " + agent.user + " (" + std::to_string(agent.uid) + "), session " + agent.session + ", pid " +
           std::to_string(agent.pid) + ", " + (backend != nullptr ? backend : "unknown backend");
}

void PosixSessionAgentHost::Refuse(Agent& agent, WireRefusal reason, const std::string& detail) {
    SendRefusal(agent.fd.Get(), reason);
    SayRefusal("refused " + agent.user + " (" + std::to_string(agent.uid) + "), pid " + std::to_string(agent.pid) +
               ": " + WireRefusalText(reason) + (detail.empty() ? "" : " (" + detail + ")"));
    agent = Agent{};
}

void PosixSessionAgentHost::Drop(Agent& agent, const std::string& why) {
    if (!agent.welcomed) return Refuse(agent, WireRefusal::BadHello, why);
    ReleaseRelay(agent);
    departed_[nextDeparted_] = {agent.id, Text(agent) + ": " + why};
    nextDeparted_ = (nextDeparted_ + 1) % departed_.size();
    const SessionAgentId id = agent.id;
    agent = Agent{};
    Post(SessionAgentNotice::Left, id);
}

void PosixSessionAgentHost::FollowSeat() {
    const std::string active = directory_->ActiveSession();
    {
        std::lock_guard lock(mutex_);
        if (active == activeSession_) return;
        activeSession_ = active;
        // Keys held on the relay by a session that is no longer active go up.
        for (Agent& agent : agents_) {
            if (agent.fd && agent.session != active) ReleaseRelay(agent);
        }
    }
    Say("the active session on " + std::string(kSeat) + " is now " + (active.empty() ? "none" : active));
    Post(SessionAgentNotice::ActiveChanged, 0);
}

SessionAgentId PosixSessionAgentHost::ActiveAgent() {
    std::lock_guard lock(mutex_);
    for (const Agent& agent : agents_) {
        if (agent.fd && agent.welcomed && agent.session == activeSession_) return agent.id;
    }
    return kNoSessionAgent;
}

bool PosixSessionAgentHost::SendOrKeep(Agent& agent, const std::uint8_t* bytes, std::size_t size, bool* keptNew) {
    if (agent.pendingCount == 0) {
        hops::Stamp(hops::kAgentSent);
        if (::send(agent.fd.Get(), bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(size)) return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
    // Its socket is full: kept, in order, until it has room (the socket's
    // own buffer holds only a few hundred of these short messages).
    if (size != 2 || agent.pendingCount == kAgentPendingMessages) return false;
    const std::size_t at = 2 * ((agent.pendingHead + agent.pendingCount) % kAgentPendingMessages);
    agent.pending[at] = bytes[0];
    agent.pending[at + 1] = bytes[1];
    if (agent.pendingCount++ == 0) *keptNew = true;
    return true;
}

void PosixSessionAgentHost::FlushPending(Agent& agent) {
    while (agent.pendingCount > 0) {
        const std::uint8_t* message = &agent.pending[2 * agent.pendingHead];
        if (::send(agent.fd.Get(), message, 2, MSG_DONTWAIT | MSG_NOSIGNAL) != 2) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            return Drop(agent, std::string("writing to it failed: ") + std::strerror(errno));
        }
        agent.pendingHead = (agent.pendingHead + 1) % kAgentPendingMessages;
        --agent.pendingCount;
    }
}

bool PosixSessionAgentHost::SendToAgent(SessionAgentId id, const std::uint8_t* bytes, std::size_t size) {
    bool sent = false;
    bool keptNew = false;
    {
        std::lock_guard lock(mutex_);
        for (Agent& agent : agents_) {
            if (!agent.fd || !agent.welcomed || (id != kEverySessionAgent && agent.id != id)) continue;
            sent = SendOrKeep(agent, bytes, size, &keptNew) || sent;
        }
    }
    // The serving thread then waits for room as well.
    if (keptNew) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto wrote = ::write(wake_.Get(), &one, sizeof one);
    }
    return sent;
}

std::string PosixSessionAgentHost::DescribeAgent(SessionAgentId id) {
    std::lock_guard lock(mutex_);
    for (const Agent& agent : agents_) {
        if (agent.fd && agent.welcomed && agent.id == id) return Text(agent);
    }
    for (const Departed& gone : departed_) {
        if (gone.id == id && id != 0) return gone.text;
    }
    return "agent " + std::to_string(id);
}

std::vector<std::string> PosixSessionAgentHost::ConnectedAgents() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (const Agent& agent : agents_) {
        if (!agent.fd || !agent.welcomed) continue;
        lines.push_back(Text(agent) + (agent.session == activeSession_ ? ", active" : ", inactive"));
    }
    return lines;
}

}  // namespace zel::posix
