// A client of the service's control socket for tests: connect (retrying
// while the service starts), send lines, read reply lines, every wait bounded.
// Header only.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zel::test {

class ControlClient {
public:
    ~ControlClient() { Close(); }

    bool Connect(const std::string& path, int timeoutMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        do {
            Close();
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < deadline);
        Close();
        return false;
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        buffer_.clear();
    }
    // All of the bytes; false when the connection would not take them.
    bool Send(const std::string& bytes) {
        std::size_t done = 0;
        while (fd_ >= 0 && done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return done == bytes.size();
    }
    // The next line without its end; nullopt at the end of the stream or time-out.
    std::optional<std::string> ReadLine(int timeoutMs = 10000) {
        for (;;) {
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, timeoutMs) != 1) return std::nullopt;
            char chunk[8192];
            const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }
    // Reply lines until `count` are in, the stream ends or the limit passes.
    std::vector<std::string> ReadLines(std::size_t count, std::chrono::milliseconds limit) {
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (lines.size() < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            std::optional<std::string> line = ReadLine(static_cast<int>(std::max<std::int64_t>(0, left.count())));
            if (!line) break;
            lines.push_back(std::move(*line));
        }
        return lines;
    }
    std::optional<std::string> Ask(const std::string& request) {
        if (!Send(request + "\n")) return std::nullopt;
        return ReadLine();
    }
    // True when the other side closed the connection within the time-out.
    bool Closed(int timeoutMs = 10000) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) != 1) return false;
        char chunk[64];
        return recv(fd_, chunk, sizeof chunk, 0) <= 0;
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace zel::test
