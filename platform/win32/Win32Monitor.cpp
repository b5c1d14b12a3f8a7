/*
 * Streams text lines to named pipe clients from one writer thread. Publish stamps a line, appends
 * it to the backlog of each live sink under the mutex and sets the wake event. Run turns backlogs
 * into overlapped writes, sleeps on the events without the mutex, then collects what has finished.
 * A client enters as the listener, moves to the sinks in Accept and leaves through its dropped
 * flag. Stop joins the writer before it frees the instances, because the writer waits on their
 * events.
 */
#include "platform/win32/Win32Api.h"

#include <sddl.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/MonitorPipe.h"
#include "platform/win32/Win32Monitor.h"

#ifndef PIPE_REJECT_REMOTE_CLIENTS
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008
#endif

namespace zel::win32 {
namespace {

constexpr DWORD kPipeBufferSize = 64 * 1024;
constexpr DWORD kRetryMs = 1000;  // after a pipe instance could not be made
constexpr char kGreeting[] = "monitor\n";

using PreciseTimeFunction = VOID(WINAPI*)(LPFILETIME);

// Looked up once, on the first call. The result is null where kernel32 does not export the
// function, and MonitorTimeStamp then uses the coarser clock.
PreciseTimeFunction PreciseTime() {
    static const PreciseTimeFunction function = reinterpret_cast<PreciseTimeFunction>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
    return function;
}

// One pipe instance with its overlapped operation (a connect or a write).
struct Instance {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};
    // While this is true the system may still use overlapped and inflight, so neither may be
    // changed or freed.
    bool pending = false;
    std::string inflight;  // the bytes of the pending write
    std::string backlog;   // what waits for the next write
    // Set under the mutex by Send, Finish or Publish. Publish only marks the sink: Run may be
    // waiting on its event without the mutex, so the erasing is left to the writer thread.
    bool dropped = false;

    // Manual reset, so an event that ended the wait in Run is still signalled when Run tests each
    // instance afterwards.
    Instance() { overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    // Not copyable, since a pending operation holds the address of overlapped and the pipe has one
    // owner.
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance() {
        if (pipe != INVALID_HANDLE_VALUE) {
            // Cancelling only asks for the end of the operation; the blocking GetOverlappedResult
            // keeps the buffers alive until the system has let go of them.
            if (pending) {
                ::CancelIoEx(pipe, &overlapped);
                DWORD done = 0;
                ::GetOverlappedResult(pipe, &overlapped, &done, TRUE);  // the buffer lives until then
            }
            ::DisconnectNamedPipe(pipe);
            ::CloseHandle(pipe);
        }
        if (overlapped.hEvent != nullptr) ::CloseHandle(overlapped.hEvent);
    }
};

}  // namespace

struct Win32Monitor::Server {
    explicit Server(std::atomic<int>& attached) : attached(attached) {}

    std::atomic<int>& attached;
    // Guards the sinks, the listener, their flags and buffers, and stopping. It is not held during
    // the long wait in Run, so Publish can get in.
    std::mutex mutex;
    std::vector<std::unique_ptr<Instance>> sinks;  // connected monitors
    std::unique_ptr<Instance> listener;            // the instance waiting for a client
    // Auto reset: a signal set while the writer is busy stays until its next wait, so no published
    // line is left lying.
    UniqueHandle wake{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    PSECURITY_DESCRIPTOR security = nullptr;
    std::thread writer;
    bool stopping = false;

    ~Server() {
        if (security != nullptr) ::LocalFree(security);
    }

    // The descriptor is allocated by the system and is released with LocalFree in the destructor.
    bool MakeSecurity() {
        const std::wstring sddl = MonitorPipeSecurity();
        return ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &security,
                                                                      nullptr) != FALSE;
    }

    // A new instance waiting for a client; none when it cannot be made. The
    // first of all instances insists on being first, so that a pipe of the
    // same name made by another program is never served.
    void Listen() {
        SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
        const DWORD first = sinks.empty() ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
        auto instance = std::make_unique<Instance>();
        if (instance->overlapped.hEvent == nullptr) return;
        instance->pipe = ::CreateNamedPipeW(kMonitorPipeName, PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | first,
                                            PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                            static_cast<DWORD>(kMaxMonitors), kPipeBufferSize, 0, 0, &attributes);
        if (instance->pipe == INVALID_HANDLE_VALUE) return;
        // An overlapped connect normally reports failure with a reason. ERROR_IO_PENDING means a
        // client is awaited; ERROR_PIPE_CONNECTED means one came between the create and this call.
        // Nothing is pending then, so the event is set by hand to make Run call Accept.
        if (::ConnectNamedPipe(instance->pipe, &instance->overlapped) == FALSE) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_PIPE_CONNECTED) {
                ::SetEvent(instance->overlapped.hEvent);
            } else if (error == ERROR_IO_PENDING) {
                instance->pending = true;
            } else {
                // The local instance closes its pipe on return and listener stays empty, which
                // makes Run try again after kRetryMs.
                return;
            }
        }
        listener = std::move(instance);
    }

    // A client has connected to the listener: it becomes a monitor.
    void Accept() {
        DWORD done = 0;
        // With nothing pending the client was already there when Listen ran, and there is no
        // operation to query.
        const bool connected = !listener->pending ||
                               ::GetOverlappedResult(listener->pipe, &listener->overlapped, &done, FALSE) != FALSE ||
                               ::GetLastError() == ERROR_PIPE_CONNECTED;
        listener->pending = false;
        if (!connected) {
            listener.reset();
            return;
        }
        ::ResetEvent(listener->overlapped.hEvent);
        // Queued before the instance joins the sinks, so the greeting precedes any published line.
        listener->backlog = kGreeting;
        sinks.push_back(std::move(listener));
        attached.fetch_add(1, std::memory_order_release);
    }

    // Starts a write of the backlog where none is pending.
    static void Send(Instance& sink) {
        if (sink.dropped || sink.pending || sink.backlog.empty()) return;
        // The system reads from inflight during the write, while Publish goes on appending to
        // backlog; the swap keeps the two apart without copying.
        sink.inflight.swap(sink.backlog);
        sink.backlog.clear();
        ::ResetEvent(sink.overlapped.hEvent);
        if (::WriteFile(sink.pipe, sink.inflight.data(), static_cast<DWORD>(sink.inflight.size()), nullptr,
                        &sink.overlapped) != FALSE ||
            ::GetLastError() == ERROR_IO_PENDING) {
            // Also set when WriteFile finished at once: the event is signalled in that case too,
            // and Finish then collects the result in the usual way.
            sink.pending = true;
        } else {
            sink.dropped = true;  // the client has gone
        }
    }

    // A finished write: the monitor is ready for more, or it has gone.
    static void Finish(Instance& sink) {
        DWORD done = 0;
        if (::GetOverlappedResult(sink.pipe, &sink.overlapped, &done, FALSE) == FALSE) {
            // The write is still running, so the buffer must stay as it is.
            if (::GetLastError() == ERROR_IO_INCOMPLETE) return;
            sink.dropped = true;
        }
        sink.pending = false;
        sink.inflight.clear();
    }

    void RemoveDropped() {
        for (auto it = sinks.begin(); it != sinks.end();) {
            if ((*it)->dropped) {
                it = sinks.erase(it);  // cancels a write still pending, then closes
                attached.fetch_sub(1, std::memory_order_release);
            } else {
                ++it;
            }
        }
    }

    // Each round has two locked halves around an unlocked wait: first start writes, drop sinks and
    // build the handle list, then handle whatever was signalled.
    void Run() {
        for (;;) {
            // One place for wake, one for the listener and one for each sink.
            HANDLE handles[kMaxMonitors + 2];
            DWORD count = 0;
            DWORD timeout = INFINITE;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                for (auto& sink : sinks) Send(*sink);
                RemoveDropped();
                // Comes after RemoveDropped, so that the places and pipe instances of dropped
                // monitors are free again.
                if (!listener && sinks.size() < kMaxMonitors) Listen();
                if (!listener && sinks.size() < kMaxMonitors) timeout = kRetryMs;
                handles[count++] = wake.get();
                if (listener) handles[count++] = listener->overlapped.hEvent;
                for (auto& sink : sinks) {
                    if (sink->pending) handles[count++] = sink->overlapped.hEvent;
                }
            }
            ::WaitForMultipleObjects(count, handles, FALSE, timeout);
            std::lock_guard lock(mutex);
            // The wait reports only one handle, so every event is tested on its own; otherwise a
            // busy one could hold up the rest.
            if (listener && ::WaitForSingleObject(listener->overlapped.hEvent, 0) == WAIT_OBJECT_0) Accept();
            for (auto& sink : sinks) {
                if (sink->pending && ::WaitForSingleObject(sink->overlapped.hEvent, 0) == WAIT_OBJECT_0) Finish(*sink);
            }
        }
    }
};

std::string MonitorTimeStamp() {
    FILETIME now{};
    if (PreciseTimeFunction precise = PreciseTime()) {
        precise(&now);
    } else {
        ::GetSystemTimeAsFileTime(&now);
    }
    // The fraction comes from the ticks because SYSTEMTIME stops at milliseconds. For example,
    // 12345678 ticks are 1234567 microseconds, and the remainder prints as 234567.
    const ULONGLONG ticks = (ULONGLONG{now.dwHighDateTime} << 32) | now.dwLowDateTime;  // 100 ns
    FILETIME local{};
    SYSTEMTIME clock{};
    ::FileTimeToLocalFileTime(&now, &local);
    ::FileTimeToSystemTime(&local, &clock);
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u.%06u ", unsigned{clock.wHour}, unsigned{clock.wMinute},
                  unsigned{clock.wSecond}, static_cast<unsigned>((ticks / 10) % 1000000));
    return text;
}

// The server keeps a reference to attached_, which is declared before server_ and so outlives it.
Win32Monitor::Win32Monitor() : server_(std::make_unique<Server>(attached_)) {}

Win32Monitor::~Win32Monitor() { Stop(); }

bool Win32Monitor::Start() {
    // Held until the thread object is stored; the new thread waits for the mutex at the top of
    // Run.
    std::lock_guard lock(server_->mutex);
    if (server_->writer.joinable()) return true;
    if (!server_->wake.valid() || !server_->MakeSecurity()) return false;
    server_->stopping = false;
    server_->writer = std::thread([server = server_.get()] { server->Run(); });
    return true;
}

void Win32Monitor::Stop() {
    {
        // Released before the join, since Run needs the mutex to see stopping.
        std::lock_guard lock(server_->mutex);
        server_->stopping = true;
    }
    ::SetEvent(server_->wake.get());
    if (server_->writer.joinable()) server_->writer.join();
    std::lock_guard lock(server_->mutex);
    server_->sinks.clear();
    server_->listener.reset();
    attached_.store(0, std::memory_order_release);
}

void Win32Monitor::Publish(std::string_view line) {
    // Skips the stamp and the lock when nobody listens. The count may change right after, which is
    // harmless: the loop below goes by the sinks themselves.
    if (!Active()) return;
    std::string stamped = MonitorTimeStamp();
    stamped.append(line);
    stamped.push_back('\n');
    {
        std::lock_guard lock(server_->mutex);
        for (auto& sink : server_->sinks) {
            if (sink->dropped) continue;
            // Waiting and in-flight bytes count together. With 62000 waiting and 200000 in flight,
            // a 200 byte line makes 262200, above the limit of 262144, and the monitor is dropped.
            if (sink->backlog.size() + sink->inflight.size() + stamped.size() > kMaxMonitorBacklog) {
                sink->dropped = true;  // it does not read: let it go rather than slow the keys
                continue;
            }
            sink->backlog += stamped;
        }
    }
    ::SetEvent(server_->wake.get());
}

}  // namespace zel::win32
