/*
 * Runs a service's main function on a second thread while the dispatcher's thread takes control
 * requests from a queue and passes them to the registered handler. Control queues a request and
 * sleeps until the dispatcher has filled in the result. One mutex guards the state, and one
 * condition variable signals new requests, finished requests, status reports and the end of the
 * main function, so each waiter tests its own predicate. The service's functions are called with
 * the mutex released, because they may call back into this object.
 */
#include "platform/sim/SimServiceManager.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/sim/SimText.h"

namespace zel::sim {

bool SimServiceManager::StartServiceCtrlDispatcher(const char* serviceName, ServiceMainFunction serviceMain) {
    const std::string name = serviceName ? serviceName : "(null)";
    std::unique_lock lock(mutex_);
    if (notStarted_ || dispatcherRunning_ || serviceMain == nullptr) {
        lock.unlock();
        kernel_.Record("ServiceManager.StartServiceCtrlDispatcher " + name + " failed");
        return false;
    }
    // Set before the thread exists, so a Control call made as soon as the service main function
    // runs is already queued for this thread.
    dispatcherRunning_ = true;
    serviceMainEnded_ = false;
    dispatcherThread_ = kernel_.CurrentThreadId();
    serviceMainThread_ = kernel_.NewThreadId();
    const ThreadId mainId = serviceMainThread_;
    lock.unlock();
    kernel_.Record("ServiceManager.StartServiceCtrlDispatcher " + name);

    std::thread serviceThread([this, mainId, name, serviceMain] {
        kernel_.BindCurrentThread(mainId);
        // The argument needs writable storage that lasts as long as serviceMain runs, hence a copy
        // on the service thread's own stack.
        std::string argument = name;
        char* argv[] = {argument.data(), nullptr};
        serviceMain(1, argv);
        std::lock_guard guard(mutex_);
        serviceMainEnded_ = true;
        changed_.notify_all();
    });

    lock.lock();
    for (;;) {
        changed_.wait(lock, [this] { return !requests_.empty() || serviceMainEnded_; });
        // An empty queue here means the main function has ended; requests that are still waiting
        // at that point are served first.
        if (requests_.empty()) break;
        Request* request = requests_.front();
        requests_.pop_front();
        // CallHandler locks the mutex itself, and so does SetServiceStatus, which a handler
        // typically calls.
        lock.unlock();
        const std::uint32_t result = CallHandler(*request);
        lock.lock();
        // The pointer is still valid, because the sender stays in Control, with the request on its
        // stack, until it sees done.
        request->result = result;
        request->done = true;
        changed_.notify_all();
    }
    lock.unlock();
    serviceThread.join();
    lock.lock();
    dispatcherRunning_ = false;
    dispatcherThread_ = 0;
    // Requests can still arrive during the join, while dispatcherRunning_ is true. They are
    // answered here, or their senders would wait forever. Clearing the flag under the same lock
    // ensures that none is queued after this.
    for (Request* request : requests_) {
        request->result = kErrorServiceNotActive;
        request->done = true;
    }
    requests_.clear();
    changed_.notify_all();
    return true;
}

StatusHandle SimServiceManager::RegisterServiceCtrlHandlerEx(const char* serviceName, ServiceHandlerEx handler,
                                                             void* context) {
    const std::string name = serviceName ? serviceName : "(null)";
    StatusHandle handle;
    {
        std::lock_guard lock(mutex_);
        if (!failRegistration_ && handler != nullptr) {
            // A new registration replaces the handler, context and handle together; a failed one
            // leaves the previous registration in force.
            handler_ = handler;
            context_ = context;
            handle_ = StatusHandle(kernel_.NewHandleValue());
            handle = handle_;
        }
    }
    kernel_.Record("ServiceManager.RegisterServiceCtrlHandlerEx " + name +
                   (handle == StatusHandle::Null() ? " failed" : " " + Hex(handle.value)));
    return handle;
}

bool SimServiceManager::SetServiceStatus(StatusHandle handle, const ServiceStatus& status) {
    const ThreadId thread = kernel_.CurrentThreadId();
    bool ok;
    {
        std::lock_guard lock(mutex_);
        ok = !(handle == StatusHandle::Null()) && handle == handle_ && failingStates_.count(status.dwCurrentState) == 0;
        // Failed reports are kept as well, marked by ok. The log line is written after the lock is
        // released, so a test woken by WaitForState may look at the log before the line is there.
        reports_.push_back(SimStatusReport{status, ok, thread});
        changed_.notify_all();
    }
    kernel_.Record("ServiceManager.SetServiceStatus type=" + Hex(status.dwServiceType) +
                   " state=" + std::to_string(status.dwCurrentState) + " accepted=" + Hex(status.dwControlsAccepted) +
                   " exit=" + std::to_string(status.dwWin32ExitCode) +
                   " specific=" + std::to_string(status.dwServiceSpecificExitCode) +
                   " checkpoint=" + std::to_string(status.dwCheckPoint) + " hint=" + std::to_string(status.dwWaitHint) +
                   (ok ? "" : " failed"));
    return ok;
}

std::uint32_t SimServiceManager::CallHandler(const Request& request) {
    ServiceHandlerEx handler;
    void* context;
    {
        std::lock_guard lock(mutex_);
        // Handler and context are copied under one lock, so they always belong to the same
        // registration.
        handler = handler_;
        context = context_;
        handlerThread_ = kernel_.CurrentThreadId();
    }
    kernel_.Record("ServiceManager.Control " + Hex(request.control) + " " + std::to_string(request.eventType));
    if (handler == nullptr) return kErrorServiceNotActive;
    return handler(request.control, request.eventType, request.eventData, context);
}

std::uint32_t SimServiceManager::Control(std::uint32_t control, std::uint32_t eventType, void* eventData) {
    Request request{control, eventType, eventData};
    std::unique_lock lock(mutex_);
    // A handler that sends a control itself is on the dispatcher's thread; queueing would make
    // that thread wait for itself, so the handler is called directly.
    if (!dispatcherRunning_ || dispatcherThread_ == kernel_.CurrentThreadId()) {
        lock.unlock();
        return CallHandler(request);
    }
    requests_.push_back(&request);
    changed_.notify_all();
    changed_.wait(lock, [&] { return request.done; });
    return request.result;
}

void SimServiceManager::SetNotStartedByServiceManager(bool on) {
    std::lock_guard lock(mutex_);
    notStarted_ = on;
}

void SimServiceManager::FailRegistration(bool fail) {
    std::lock_guard lock(mutex_);
    failRegistration_ = fail;
}

void SimServiceManager::FailStatusReport(std::uint32_t state, bool fail) {
    std::lock_guard lock(mutex_);
    if (fail) {
        failingStates_.insert(state);
    } else {
        failingStates_.erase(state);
    }
}

std::vector<SimStatusReport> SimServiceManager::Reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

std::vector<std::uint32_t> SimServiceManager::ReportedStates() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> states;
    for (const auto& report : reports_) {
        if (report.succeeded) states.push_back(report.status.dwCurrentState);
    }
    return states;
}

bool SimServiceManager::WaitForState(std::uint32_t state, std::uint32_t realTimeoutMs) const {
    std::unique_lock lock(mutex_);
    // The whole history is searched, so a state reported before this call counts, even if other
    // states have followed it.
    return changed_.wait_for(lock, std::chrono::milliseconds(realTimeoutMs), [&] {
        for (const auto& report : reports_) {
            if (report.succeeded && report.status.dwCurrentState == state) return true;
        }
        return false;
    });
}

ThreadId SimServiceManager::ServiceMainThread() const {
    std::lock_guard lock(mutex_);
    // Keeps its value after the dispatcher has returned, whereas dispatcherThread_ goes back to 0.
    return serviceMainThread_;
}

ThreadId SimServiceManager::DispatcherThread() const {
    std::lock_guard lock(mutex_);
    return dispatcherThread_;
}

ThreadId SimServiceManager::HandlerThread() const {
    std::lock_guard lock(mutex_);
    return handlerThread_;
}

}  // namespace zel::sim
