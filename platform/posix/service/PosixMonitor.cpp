#include "platform/posix/service/PosixMonitor.h"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace zel::posix {
namespace {

// Sockets use their descriptor number as the epoll key; descriptors are non-negative ints, so none
// can equal this value.
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};

// Bytes the socket's reader has not taken yet (for a local stream socket,
// what sits in the reader's buffer); 0 when unknown.
std::size_t SocketUnread(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::size_t>(queued);
}

}  // namespace

// Local time with microseconds and a trailing space: 1500000 ns are printed as .001500.
std::string MonitorTimeStamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06ld ", local.tm_hour, local.tm_min, local.tm_sec,
                  now.tv_nsec / 1000);
    return text;
}

// The flag is set before the wake, so the writer sees it once it takes the lock. Without the wake
// it would sleep on, as its wait has no timeout, and the join would not return.
PosixMonitor::~PosixMonitor() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    Wake();
    if (writer_.joinable()) writer_.join();
    attached_.store(0);
}

void PosixMonitor::Publish(std::string_view line) {
    // Skips the time stamp and the lock when nobody is listening.
    if (!Active()) return;
    std::string stamped = MonitorTimeStamp();
    stamped.append(line);
    stamped.push_back('\n');
    {
        std::lock_guard lock(mutex_);
        for (Sink& sink : sinks_) {
            if (sink.dropped) continue;
            // The limit is tested before appending, so a backlog never grows past
            // kMaxMonitorBacklog through published lines. The writer removes the sink after the
            // wake below.
            if (sink.backlog.size() + stamped.size() > kMaxMonitorBacklog) {
                sink.dropped = true;  // it does not read: let it go rather than slow the keys
                continue;
            }
            sink.backlog += stamped;
        }
    }
    Wake();
}

bool PosixMonitor::Attach(UniqueFd& fd, std::string_view greeting) {
    std::lock_guard lock(mutex_);
    if (stopping_ || !StartWriter()) return false;
    if (sinks_.size() >= kMaxMonitors) {
        // Room is made by the monitor that has read nothing for the longest.
        const Clock::time_point now = Clock::now();
        std::size_t oldest = sinks_.size();
        for (std::size_t i = 0; i < sinks_.size(); ++i) {
            CheckProgress(sinks_[i], now);
            const Clock::time_point since = sinks_[i].stalledSince;
            if (since == Clock::time_point{} || now - since < limits_.replaceAfter) continue;
            if (oldest == sinks_.size() || since < sinks_[oldest].stalledSince) oldest = i;
        }
        if (oldest == sinks_.size()) return false;
        Remove(oldest);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = static_cast<std::uint64_t>(fd.Get());
    if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd.Get(), &ev) != 0) return false;
    sinks_.push_back({std::move(fd), std::string(greeting), false, false, 0, {}});
    attached_.fetch_add(1, std::memory_order_release);
    Wake();
    return true;
}

// Called with the mutex held. The thread is created last, so a failed step leaves it unstarted and
// the next Attach tries again with new descriptors.
bool PosixMonitor::StartWriter() {
    if (writer_.joinable()) return true;
    wake_.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    epoll_.Reset(epoll_create1(EPOLL_CLOEXEC));
    if (!wake_ || !epoll_) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &ev) != 0) return false;
    writer_ = std::thread([this] { Run(); });
    return true;
}

void PosixMonitor::Wake() {
    if (!wake_) return;
    const std::uint64_t one = 1;
    // The result can be ignored: a write to the non-blocking eventfd that fails because the
    // counter is full means a wake is already waiting.
    [[maybe_unused]] auto wrote = ::write(wake_.Get(), &one, sizeof one);
}

void PosixMonitor::CheckProgress(Sink& sink, Clock::time_point now) {
    const std::size_t unread = sink.backlog.size() + SocketUnread(sink.fd.Get());
    const bool read = unread == 0 || unread < sink.unread;
    sink.unread = unread;
    if (unread == 0) {
        sink.stalledSince = {};
    } else if (read || sink.stalledSince == Clock::time_point{}) {
        sink.stalledSince = now;
    }
}

int PosixMonitor::DropStalled() {
    const Clock::time_point now = Clock::now();
    Clock::duration next = Clock::duration::max();
    for (Sink& sink : sinks_) {
        CheckProgress(sink, now);
        if (sink.stalledSince == Clock::time_point{}) continue;
        const Clock::duration left = sink.stalledSince + limits_.dropAfter - now;
        if (left <= Clock::duration::zero()) {
            sink.dropped = true;
        } else {
            next = std::min(next, left);
        }
    }
    // Looked at again at least every 100 ms while anything waits, so reading
    // is seen as it happens.
    if (next == Clock::duration::max()) return -1;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 100));
}

void PosixMonitor::Run() {
    int timeout = -1;
    for (;;) {
        epoll_event events[kMaxMonitors + 1];
        const int ready = epoll_wait(epoll_.Get(), events, static_cast<int>(std::size(events)), timeout);
        if (ready < 0 && errno != EINTR) return;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            sinks_.clear();
            return;
        }
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.u64 == kWakeKey) {
                std::uint64_t count;
                [[maybe_unused]] auto got = ::read(wake_.Get(), &count, sizeof count);
                continue;
            }
            // A monitor sends nothing; input or a hang-up means it has gone.
            for (Sink& sink : sinks_) {
                if (static_cast<std::uint64_t>(sink.fd.Get()) != events[i].data.u64) continue;
                char scratch[256];
                const ssize_t got = ::recv(sink.fd.Get(), scratch, sizeof scratch, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR) ||
                    (events[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0) {
                    sink.dropped = true;
                }
            }
        }
        Flush();
        timeout = DropStalled();
        Flush();  // removes the sinks just dropped
    }
}

// Runs on the writer thread with the mutex held, so the sends must not block: MSG_DONTWAIT sees to
// that, and MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
void PosixMonitor::Flush() {
    for (std::size_t i = 0; i < sinks_.size();) {
        Sink& sink = sinks_[i];
        while (!sink.dropped && !sink.backlog.empty()) {
            const ssize_t sent =
                ::send(sink.fd.Get(), sink.backlog.data(), sink.backlog.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0) {
                // A partial send removes just the bytes taken; of a 100-byte backlog with 60 sent,
                // 40 stay in order for the next pass.
                sink.backlog.erase(0, static_cast<std::size_t>(sent));
            } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
                break;
            } else {
                sink.dropped = true;
            }
        }
        // Watch for room while something waits, else only for the hang-up;
        // the watch changes only when the backlog empties or starts.
        const bool wantRoom = !sink.backlog.empty();
        if (!sink.dropped && wantRoom != sink.watchingRoom) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | (wantRoom ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
            ev.data.u64 = static_cast<std::uint64_t>(sink.fd.Get());
            // The flag follows the kernel's watch, so a failed change is tried again on the next
            // Flush. Watching EPOLLOUT with an empty backlog would wake the thread without pause.
            if (epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, sink.fd.Get(), &ev) == 0) sink.watchingRoom = wantRoom;
        }
        if (sink.dropped) {
            // Removal moves the next sink to index i, so i must not advance here.
            Remove(i);
        } else {
            ++i;
        }
    }
}

// The descriptor leaves the epoll set while the sink still holds it; after the erase its number
// would no longer be at hand. Needs the mutex, and lowers the count that Attach raised.
void PosixMonitor::Remove(std::size_t index) {
    epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, sinks_[index].fd.Get(), nullptr);
    sinks_.erase(sinks_.begin() + static_cast<std::ptrdiff_t>(index));
    attached_.fetch_sub(1, std::memory_order_release);
}

}  // namespace zel::posix
