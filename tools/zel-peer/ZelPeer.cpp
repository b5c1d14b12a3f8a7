// zel-peer: a TCP peer of the service. Sends pendant keys, key-switch bytes
// or raw bytes, or listens for the service's 5-byte messages.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/Version.h"
#include "net/PeerProtocol.h"
#include "tools/zel-peer/PeerCommand.h"

namespace {

using zel::peer::PeerCommand;
using zel::peer::Verb;

int Fail(const std::string& what) {
    std::fprintf(stderr, "zel-peer: %s\n", what.c_str());
    return 1;
}

// A connected TCP socket, or -1 with the reason in *error.
int Connect(const PeerCommand& command, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(command.port);
    if (const int rc = ::getaddrinfo(command.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        *error = "cannot resolve " + command.host + ": " + ::gai_strerror(rc);
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        ::freeaddrinfo(found);
        return -1;
    }
    // Each segment leaves in a packet of its own.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
    const int connectError = errno;
    ::freeaddrinfo(found);
    if (rc != 0) {
        *error = "cannot connect to " + command.host + ":" + port + ": " + std::strerror(connectError);
        ::close(fd);
        return -1;
    }
    return fd;
}

enum class Peek { Open, Closed, Reset };

// Whether the service has closed the connection within timeoutMs; bytes it
// sent meanwhile are read and dropped.
Peek WatchForClose(int fd, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Peek::Open;
        std::uint8_t buffer[256];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0) return Peek::Closed;
        if (got < 0) return errno == EINTR || errno == EAGAIN ? Peek::Open : Peek::Reset;
    }
}

bool SendAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

int RunSend(int fd, const PeerCommand& command) {
    // The service refuses a station by closing the connection right after
    // accepting it.
    if (WatchForClose(fd, static_cast<int>(command.settleMs)) != Peek::Open) {
        return Fail("the service closed the connection at once (refused)");
    }
    for (std::size_t i = 0; i < command.segments.size(); ++i) {
        if (i > 0 && command.gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(command.gapMs));
        if (!SendAll(fd, command.segments[i]) || WatchForClose(fd, 0) != Peek::Open) {
            return Fail("connection dropped by the service");
        }
    }
    // Closing our side; the service answers by closing its own once it has
    // read everything.
    ::shutdown(fd, SHUT_WR);
    if (WatchForClose(fd, static_cast<int>(command.waitMs)) == Peek::Reset) {
        return Fail("connection reset by the service");
    }
    return 0;
}

// A listener ends with 0 on SIGINT or SIGTERM. The two are blocked from
// before the connect and read from a descriptor, so a stop sent at any time
// after the service has seen the connection ends the listener cleanly: it is
// never left to the default action, nor lost between a check and the wait.
int WatchStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
    return ::signalfd(-1, &signals, SFD_CLOEXEC);
}

int RunListen(int fd, int stopFd, const PeerCommand& command) {
    // The service drops a client that sends no whole message within a few
    // seconds: one of a type it reads and discards makes this a peer that
    // talks, which keeps the place.
    if (!SendAll(fd, {0x00, 0x00})) return Fail(std::string("cannot greet the service: ") + std::strerror(errno));
    std::vector<std::uint8_t> pending;
    unsigned printed = 0;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Fail(std::string("poll: ") + std::strerror(errno));
        if (fds[1].revents != 0) return 0;
        std::uint8_t buffer[512];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Fail(std::string("connection failed: ") + std::strerror(errno));
        if (got == 0) {
            if (!pending.empty()) {
                std::fprintf(stderr, "zel-peer: %zu bytes of an unfinished message\n", pending.size());
            }
            return Fail("connection closed by the service");
        }
        pending.insert(pending.end(), buffer, buffer + got);
        while (pending.size() >= zel::kPeerSelectSize) {
            for (std::size_t i = 0; i < zel::kPeerSelectSize; ++i) {
                std::printf(i == 0 ? "%02x" : " %02x", pending[i]);
            }
            std::printf("\n");
            std::fflush(stdout);
            pending.erase(pending.begin(), pending.begin() + zel::kPeerSelectSize);
            if (command.count != 0 && ++printed >= command.count) return 0;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (zel::AsksForVersion(argc, argv)) {
        std::printf("%s\n", zel::VersionLine("zel-peer").c_str());
        return 0;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    const auto command = zel::peer::ParsePeerCommand(args, &error);
    if (!command) {
        std::fprintf(stderr, "zel-peer: %s\n%s", error.c_str(), zel::peer::PeerUsage().c_str());
        return 2;
    }
    if (command->verb == Verb::Help) {
        std::fputs(zel::peer::PeerUsage().c_str(), stdout);
        return 0;
    }
    int stopFd = -1;
    if (command->verb == Verb::Listen && (stopFd = WatchStopSignals()) < 0) {
        return Fail(std::string("cannot watch for stop signals: ") + std::strerror(errno));
    }
    const int fd = Connect(*command, &error);
    if (fd < 0) return Fail(error);
    const int status = command->verb == Verb::Listen ? RunListen(fd, stopFd, *command) : RunSend(fd, *command);
    ::close(fd);
    if (stopFd >= 0) ::close(stopFd);
    return status;
}
