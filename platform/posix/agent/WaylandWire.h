// Key-path requests written in the Wayland wire format straight to the
// compositor's socket: libwayland allocates for every request it marshals,
// and the key path allocates nothing. Only requests of 32-bit arguments
// (uint, int, fixed, object ids) without descriptors. Requests that need
// libwayland still go through it: its buffer is flushed before our bytes and
// ours before its next request (Flush at the end of every batch), so the
// compositor reads them in the order they were made.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "platform/posix/agent/WaylandSession.h"

namespace zel::posix {

class WaylandWire {
public:
    explicit WaylandWire(WaylandSession& session) : session_(session) {}

    // A request of the object: its id, the opcode, 32-bit arguments.
    void Add(wl_proxy* object, std::uint16_t opcode, std::initializer_list<std::uint32_t> args) {
        const std::size_t words = 2 + args.size();
        if (used_ + words > kWords) Flush();
        words_[used_++] = wl_proxy_get_id(object);
        words_[used_++] = static_cast<std::uint32_t>(words * 4) << 16 | opcode;
        for (std::uint32_t arg : args) words_[used_++] = arg;
    }

    bool Empty() const { return used_ == 0; }

    // libwayland's buffer, then ours; false when the connection broke or the
    // compositor took nothing for a second.
    bool Flush() {
        if (!session_.Flush()) return false;
        const auto* bytes = reinterpret_cast<const char*>(words_);
        std::size_t left = used_ * 4;
        used_ = 0;
        while (left > 0) {
            const ssize_t n = ::send(session_.Fd(), bytes, left, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                bytes += n;
                left -= static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            pollfd writable{session_.Fd(), POLLOUT, 0};
            if (n < 0 && errno == EAGAIN && ::poll(&writable, 1, 1000) > 0) continue;
            return false;
        }
        return true;
    }

private:
    static constexpr std::size_t kWords = 1024;
    WaylandSession& session_;
    std::uint32_t words_[kWords];
    std::size_t used_ = 0;
};

}  // namespace zel::posix
