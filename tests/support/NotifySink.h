// A datagram socket in the place of systemd's notification socket: what a
// service sends to NOTIFY_SOCKET arrives here.
#pragma once

#include <string>
#include <vector>

namespace zel::test {

class NotifySink {
public:
    explicit NotifySink(const std::string& path);
    ~NotifySink();
    NotifySink(const NotifySink&) = delete;
    NotifySink& operator=(const NotifySink&) = delete;

    bool Bound() const { return bound_; }
    // The datagrams that have arrived and were not taken yet, in order.
    std::vector<std::string> Messages();

private:
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace zel::test
