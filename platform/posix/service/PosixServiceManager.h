// The service manager of the Linux daemon.
//
// StartServiceCtrlDispatcher runs the service main function on a new thread
// and serves controls on the calling (primary) thread until it returns:
//  - SIGTERM, SIGINT and SIGQUIT (taken through a signalfd; they stay
//    blocked after the dispatcher returns, so a late one cannot cut the exit
//    short) are SERVICE_CONTROL_STOP; SIGHUP is the reload control (6) after
//    the settings file was read again. A stop signal that arrives before the service
//    accepts stop is held and delivered once it does.
//  - the control socket (ControlProtocol.h), a Unix stream socket of mode
//    0600, answers status requests and hands every control to the handler,
//    under the rules of GateControl.
//  - every status report is passed to systemd (READY=1 for RUNNING,
//    STOPPING=1 for STOP_PENDING, STATUS= always) when a notify socket is
//    given.
// Nothing here blocks on a client: a client that does not read its replies,
// sends an overlong line or has not completed a request 5 s after it
// connected (or after its last answer), however slowly bytes trickle in, is
// disconnected. Of the places, one more than any client can take is kept for
// root and the service's own user, and with that one taken too, such a
// client takes the place of the slowest one that has had 1 s without a
// whole request: an administrator is never locked out.
// The control socket's directory must belong to the daemon's user and be
// writable by nobody else; the socket is made with its mode before it has a
// name, and no path is ever changed after.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/ServiceManager.h"
#include "platform/posix/UniqueFd.h"

namespace zel::posix {

struct ServiceManagerOptions {
    std::string controlPath;   // the control socket; empty: none
    std::string notifySocket;  // $NOTIFY_SOCKET; empty: no systemd notification
    // Where the manager says what went wrong (the daemon: standard error).
    std::function<void(const std::string&)> report;
    // Takes a control connection that asked for "monitor" (moving from it);
    // false, leaving it, when it cannot (too many). Unset: no monitoring.
    std::function<bool(UniqueFd&)> attachMonitor;
    // The "setting ..." lines, each ending in '\n', for a "settings" request.
    std::function<std::string()> describeSettings;
    // Reads the settings file again; called before a reload control (SIGHUP,
    // zelctl reload) reaches the service.
    std::function<void()> reloadSettings;
    // The "agent ..." lines, each ending in '\n', for an "agents" request.
    std::function<std::string()> describeAgents;
    // The "detail ..." lines, each ending in '\n', for a "details" request.
    std::function<std::string()> describeDetails;
};

// The places any client that can connect may take, and the places besides
// them that only a client of root or of the service's own user takes.
inline constexpr int kMaxControlClients = 16;
inline constexpr int kReservedControlClients = 1;
// A control client's request must be whole this long after it connected or
// had its last answer, whatever trickles in meanwhile.
inline constexpr std::chrono::milliseconds kRequestTimeLimit{5000};
// With every place taken, a client of root or the service's own user takes
// the place of one that has had this long without a whole request.
inline constexpr std::chrono::milliseconds kDisplaceAfter{1000};
inline constexpr const char* kDisplacedText = "dropped: a request too slow while an administrator waits for a place";
// The error text a client gets when every place it may take is held.
inline constexpr const char* kTooManyClientsText =
    "too many clients: 16 at once, one more for root and the service's user; try again in a few seconds";

class PosixServiceManager final : public IServiceManager {
public:
    explicit PosixServiceManager(ServiceManagerOptions options);

    bool StartServiceCtrlDispatcher(const char* serviceName, ServiceMainFunction serviceMain) override;
    StatusHandle RegisterServiceCtrlHandlerEx(const char* serviceName, ServiceHandlerEx handler,
                                              void* context) override;
    bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status) override;

    // The status last reported (as the control socket tells it).
    ServiceStatus CurrentStatus() const;

private:
    class Dispatcher;
    void Say(const std::string& line) const;
    void Notify(const ServiceStatus& status) const;

    const ServiceManagerOptions options_;
    mutable std::mutex mutex_;
    bool dispatching_ = false;
    std::string serviceName_;
    ServiceHandlerEx handler_ = nullptr;
    void* context_ = nullptr;
    std::uintptr_t statusHandle_ = 0;
    std::uintptr_t nextStatusHandle_ = 0x10;
    ServiceStatus status_{};
    int wakeFd_ = -1;  // the dispatcher's eventfd while it runs
};

// The datagram of one status report for systemd.
std::string NotifyMessage(const ServiceStatus& status);

}  // namespace zel::posix
