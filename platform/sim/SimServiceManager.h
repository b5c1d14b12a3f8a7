// Sim service manager. StartServiceCtrlDispatcher runs the service main
// function on a thread of its own, as the service manager does, and hands
// control requests to the handler on the dispatcher's (primary) thread until
// that thread has ended; a test sends them with Control(). Every status report
// is kept whole.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "platform/ServiceManager.h"
#include "platform/sim/SimKernel.h"

namespace zel::sim {

// What the service manager answers when no handler can take a request
// (ERROR_SERVICE_NOT_ACTIVE).
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;

struct SimStatusReport {
    ServiceStatus status;
    bool succeeded = false;
    ThreadId thread = 0;  // the thread that reported
};

class SimServiceManager final : public IServiceManager {
public:
    explicit SimServiceManager(SimKernel& kernel) : kernel_(kernel) {}

    bool StartServiceCtrlDispatcher(const char* serviceName, ServiceMainFunction serviceMain) override;
    StatusHandle RegisterServiceCtrlHandlerEx(const char* serviceName, ServiceHandlerEx handler,
                                              void* context) override;
    bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status) override;

    // The process was started from a command line: the dispatcher fails at once.
    void SetNotStartedByServiceManager(bool on);
    void FailRegistration(bool fail);
    // Reports of this state fail (SetServiceStatus returns false) while set.
    void FailStatusReport(std::uint32_t state, bool fail = true);

    // A control request to the registered handler: on the dispatcher's thread
    // while a dispatcher runs (waiting for the answer), otherwise on the
    // calling thread. kErrorServiceNotActive when no handler is registered.
    std::uint32_t Control(std::uint32_t control, std::uint32_t eventType = 0, void* eventData = nullptr);

    std::vector<SimStatusReport> Reports() const;
    std::vector<std::uint32_t> ReportedStates() const;  // of the successful reports
    // Blocks until a successful report of the state; false when none came
    // within realTimeoutMs (a guard against a hung test, not a timing check).
    bool WaitForState(std::uint32_t state, std::uint32_t realTimeoutMs = 20000) const;
    ThreadId ServiceMainThread() const;  // 0 before the dispatcher started one
    ThreadId DispatcherThread() const;   // 0 while no dispatcher runs
    ThreadId HandlerThread() const;      // the thread the last request ran on

private:
    struct Request {
        std::uint32_t control = 0;
        std::uint32_t eventType = 0;
        void* eventData = nullptr;
        std::uint32_t result = 0;
        bool done = false;
    };
    std::uint32_t CallHandler(const Request& request);

    SimKernel& kernel_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool notStarted_ = false;
    bool failRegistration_ = false;
    std::set<std::uint32_t> failingStates_;
    ServiceHandlerEx handler_ = nullptr;
    void* context_ = nullptr;
    StatusHandle handle_;
    bool dispatcherRunning_ = false;
    bool serviceMainEnded_ = false;
    ThreadId dispatcherThread_ = 0;
    ThreadId serviceMainThread_ = 0;
    ThreadId handlerThread_ = 0;
    std::deque<Request*> requests_;
    std::vector<SimStatusReport> reports_;
};

}  // namespace zel::sim
