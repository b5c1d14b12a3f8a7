/*
 * Binds a non-blocking datagram socket to a path and drains it on request.
 */
#include "tests/support/NotifySink.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace zel::test {

NotifySink::NotifySink(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path holds, so the zeroed address keeps its
    // terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

NotifySink::~NotifySink() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> NotifySink::Messages() {
    std::vector<std::string> messages;
    // A longer datagram is cut to its first 256 bytes.
    char datagram[256];
    ssize_t got;
    while (fd_ >= 0 && (got = ::recv(fd_, datagram, sizeof datagram, 0)) > 0) messages.emplace_back(datagram, got);
    return messages;
}

}  // namespace zel::test
