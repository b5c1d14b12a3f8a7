// zelctl's Linux transport: one connection to the daemon's control socket,
// requests and replies as in platform/posix/service/ControlProtocol.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/posix/UniqueFd.h"
#include "platform/posix/service/ControlProtocol.h"

namespace zel::zelctl {

class ControlSocketClient {
public:
    // False with *error set when no service answers on the path.
    bool Connect(const std::string& path, std::string* error);
    // After a failed Connect: true when nothing listens on the path (the
    // service is not running), false for other failures (no permission, ...).
    bool NotRunning() const { return notRunning_; }
    // Sends one request and reads its reply line within the time-out.
    std::optional<posix::ControlReply> Exchange(const posix::ControlRequest& request, std::uint32_t timeoutMs,
                                                std::string* error);
    // True when the service closed the connection (it has ended) within the
    // time-out.
    bool WaitClosed(std::uint32_t timeoutMs);

    // Sends a request line without reading a reply (requests whose answer is
    // more than one line), then reads the lines one at a time; a time-out of
    // 0 waits for ever.
    bool SendRequest(const posix::ControlRequest& request, std::string* error);
    std::optional<std::string> ReadLine(std::uint32_t timeoutMs, std::string* error);

private:
    posix::UniqueFd fd_;
    std::string path_;
    std::string pending_;
    bool closed_ = false;
    bool notRunning_ = false;
};

}  // namespace zel::zelctl
