/*
 * Carries control requests to the service and its replies back, as text lines over a Unix stream
 * socket. Connect must succeed before the other methods are used. Exchange sends one request and
 * reads one reply, while SendRequest and ReadLine do the two halves separately, for a caller that
 * reads more than one line. Bytes beyond the line returned wait in pending_ for the next ReadLine,
 * and closed_ records the end of the connection for both ReadLine and WaitClosed.
 */
#include "tools/zelctl/posix/ControlSocketClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace zel::zelctl {
namespace {

// Limits what ReadLine gathers without finding a newline, so a peer that never ends its line
// cannot make the buffer grow without end.
constexpr std::size_t kMaxReplyLine = 512;
// How long a failed send still waits for the line that says why.
constexpr std::uint32_t kRefusalWaitMs = 200;

// Rounds up, so that 0.4 ms left becomes a wait of 1 ms and not a timeout that comes early. After
// the deadline it gives 0, with which poll only looks and does not wait.
int Remaining(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

bool ControlSocketClient::Connect(const std::string& path, std::string* error) {
    path_ = path;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must be shorter than sun_path so that a null byte from the zeroed address still
    // ends it.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        *error = "the control socket path is empty or too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    fd_.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_) {
        *error = std::string("cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    if (connect(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    // Saved at once, because later calls may change errno.
    const int why = errno;
    // ENOENT means there is no socket file, ECONNREFUSED that the file is there but nobody
    // listens. Both count as not running, unlike a refused permission.
    notRunning_ = why == ENOENT || why == ECONNREFUSED;
    if (notRunning_) {
        *error = "no service answers on " + path + " (is zelservice running? see --control)";
    } else if (why == EACCES || why == EPERM) {
        *error = "not allowed to use " + path + " (the socket belongs to the service's user)";
    } else {
        *error = "cannot connect to " + path + ": " + std::strerror(why);
    }
    fd_.Reset();
    return false;
}

bool ControlSocketClient::SendRequest(const posix::ControlRequest& request, std::string* error) {
    const std::string line = posix::FormatControlRequest(request);
    // MSG_NOSIGNAL makes a closed connection an error here instead of a SIGPIPE that would end the
    // tool. A partly sent line counts as a failure.
    if (::send(fd_.Get(), line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) return true;
    *error = std::string("cannot send to the service: ") + std::strerror(errno);
    return false;
}

// A timeout of 0 waits without limit. The deadline is fixed once, so a reply that trickles in or
// an interrupted call does not extend it.
std::optional<std::string> ControlSocketClient::ReadLine(std::uint32_t timeoutMs, std::string* error) {
    const bool forever = timeoutMs == 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Looked for before the checks on size and closing, so lines already received are still
        // delivered after the service has closed.
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        if (pending_.size() > kMaxReplyLine) {
            *error = "the service's reply is not a line of the control protocol";
            return std::nullopt;
        }
        if (closed_) {
            *error = "the service closed the connection";
            return std::nullopt;
        }
        pollfd ready{fd_.Get(), POLLIN, 0};
        const int polled = poll(&ready, 1, forever ? -1 : Remaining(deadline));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) {
            *error = polled == 0 ? "no reply from the service in time" : std::string(std::strerror(errno));
            return std::nullopt;
        }
        char chunk[256];
        const ssize_t got = ::recv(fd_.Get(), chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // The end of the stream and a read error are treated alike; the next turn of the loop
            // reports it.
            closed_ = true;
            continue;
        }
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
}

std::optional<posix::ControlReply> ControlSocketClient::Exchange(const posix::ControlRequest& request,
                                                                 std::uint32_t timeoutMs, std::string* error) {
    const std::string line = posix::FormatControlRequest(request);
    if (::send(fd_.Get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        // A service that turns the connection away says why before it
        // closes: that line is the answer, not the failed send.
        const std::string sendError = std::string("cannot send to the service: ") + std::strerror(errno);
        // Its text is dropped so that the caller sees why the send failed, not why this second
        // attempt found no line.
        std::string unused;
        if (auto said = ReadLine(kRefusalWaitMs, &unused)) {
            if (auto parsed = posix::ParseControlReply(*said)) return parsed;
        }
        *error = sendError;
        return std::nullopt;
    }
    auto reply = ReadLine(timeoutMs, error);
    if (!reply) return std::nullopt;
    auto parsed = posix::ParseControlReply(*reply);
    if (!parsed) *error = "the service's reply is not understood: " + reply->substr(0, 80);
    return parsed;
}

// Reads and discards what still arrives, since the end of the stream shows only after the data
// before it. Unlike in ReadLine, a timeout of 0 here does not wait at all.
bool ControlSocketClient::WaitClosed(std::uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!closed_) {
        pollfd ready{fd_.Get(), POLLIN, 0};
        const int polled = poll(&ready, 1, Remaining(deadline));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        char chunk[256];
        const ssize_t got = ::recv(fd_.Get(), chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) closed_ = true;
    }
    return true;
}

}  // namespace zel::zelctl
