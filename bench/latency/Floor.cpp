/*
 * Measures how long a small frame takes from a write in one process through two thread wake-ups in
 * another. RunFloor connects a descriptor pair, maps an array shared with the child, forks the
 * sender, then runs a reader and a receiver thread joined by a Handoff and an eventfd. Each frame
 * carries its event's sequence number, which indexes all the time arrays, so a lost frame leaves a
 * gap and does not shift later events. The mapping must come before the fork for the sender's
 * times to reach the parent.
 */
#include "bench/latency/Floor.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

namespace zel::bench {
namespace {

constexpr std::size_t kFrameSize = 14;

struct FdPair {
    int writer = -1;  // used by the sending process
    int reader = -1;  // read by the floor's first thread
};

bool MakeUnixPair(FdPair& pair) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    pair = {fds[0], fds[1]};
    return true;
}

// Frames are binary. In the usual terminal mode input waits for a newline and some bytes are
// changed or acted on: a byte of 13 would arrive as 10, and 3 would raise an interrupt.
void MakeRaw(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return;
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
}

bool MakePtyPair(FdPair& pair) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave can be opened only after it is unlocked, so these calls come before the open
    // below.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    const char* name = ptsname(master);
    const int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0) return false;
    MakeRaw(master);
    MakeRaw(slave);
    pair = {master, slave};
    return true;
}

// The port is left at 0 so that the kernel picks a free one, and getsockname reads it back for the
// connect. One thread can do both ends because the connection completes in the listen backlog
// before accept is called.
bool MakeTcpPair(FdPair& pair) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return false;
    }
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    if (server < 0) return false;
    const int one = 1;
    // Otherwise a small frame could be held back until the one before it is acknowledged, which
    // would count as latency.
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pair = {client, server};
    return true;
}

bool MakePair(FloorTransport transport, FdPair& pair) {
    switch (transport) {
        case FloorTransport::UnixSocket:
            return MakeUnixPair(pair);
        case FloorTransport::Pty:
            return MakePtyPair(pair);
        case FloorTransport::Tcp:
            return MakeTcpPair(pair);
    }
    return false;
}

// The sending process: one frame per slot of the schedule, the time of each
// write into the shared array just before it.
[[noreturn]] void SendFrames(int fd, const FloorOptions& options, std::int64_t* sentAt) {
    PinCurrentThread(options.cpus);
    RaiseScheduleKeeper();
    const std::int64_t start = NowNs() + 50'000'000;
    std::array<std::uint8_t, kFrameSize> frame{};
    frame[0] = 1;
    for (int i = 0; i < options.events; ++i) {
        // Each slot is reckoned from the start, not from the last wake-up, so one late frame does
        // not move the rest. At a spacing of 2 ms event 3 is due 6 ms after the start.
        SleepUntilNs(start + i * options.spacingNs);
        std::memcpy(&frame[5], &i, sizeof i);
        sentAt[i] = NowNs();
        if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) _exit(1);
    }
    // _exit skips the exit handlers and the buffered output that the child copied from its parent.
    _exit(0);
}

// Sequence numbers handed from the reader to the receiver; the eventfd only
// wakes, so several posts read at once are all seen.
class Handoff {
public:
    explicit Handoff(std::size_t capacity) : slots_(capacity) {}
    // For one pushing and one popping thread. There is no check for a full ring: RunFloor gives it
    // a slot for each event, and the sender uses each number once.
    void Push(int value) {
        const auto tail = tail_.load(std::memory_order_relaxed);
        slots_[tail % slots_.size()] = value;
        // The release pairs with the acquire in Pop, so the slot's value is visible before the new
        // tail is.
        tail_.store(tail + 1, std::memory_order_release);
    }
    bool Pop(int& value) {
        const auto head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return false;
        value = slots_[head % slots_.size()];
        head_.store(head + 1, std::memory_order_relaxed);
        return true;
    }

private:
    std::vector<int> slots_;
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
};

// The set is level-triggered, so data that came before the descriptor was added still wakes the
// waiter. The caller closes the set.
int WaitOn(int fd) {
    const int set = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev);
    return set;
}

}  // namespace

const char* FloorTransportName(FloorTransport transport) {
    switch (transport) {
        case FloorTransport::UnixSocket:
            return "unix socket";
        case FloorTransport::Pty:
            return "pty";
        case FloorTransport::Tcp:
            return "tcp loopback";
    }
    return "?";
}

// Events that never arrived are left out, so the result may be shorter than the schedule and its
// index is no longer the sequence number.
std::vector<std::int64_t> FloorResult::Latencies() const {
    std::vector<std::int64_t> latencies;
    for (std::size_t i = 0; i < wokeAt.size() && i < sentAt.size(); ++i) {
        if (wokeAt[i] >= 0) latencies.push_back(wokeAt[i] - sentAt[i]);
    }
    return latencies;
}

FloorResult RunFloor(const FloorOptions& options) {
    FloorResult result;
    FdPair pair;
    if (options.events <= 0 || !MakePair(options.transport, pair)) return result;
    const std::size_t bytes = sizeof(std::int64_t) * static_cast<std::size_t>(options.events);
    // Shared, because after a fork the child's writes to private memory would stay in its own
    // copy.
    void* shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return result;
    auto* sentAt = static_cast<std::int64_t*>(shared);

    const int post = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The reader drains the descriptor until a read would block. With a blocking descriptor it
    // would hang there instead of going back to epoll.
    fcntl(pair.reader, F_SETFL, fcntl(pair.reader, F_GETFL) | O_NONBLOCK);
    std::vector<std::int64_t> wokeAt(static_cast<std::size_t>(options.events), -1);
    std::vector<std::int64_t> readAt(static_cast<std::size_t>(options.events), -1);
    Handoff handoff(static_cast<std::size_t>(options.events));

    // The sender starts its schedule 50 ms after the fork, by which time both
    // threads wait.
    const pid_t child = fork();
    // The child never gets past this line. The fork comes before the two threads are made, so the
    // child holds no copy of their state. If it fails, both threads give up after their 5 s wait
    // and the arrival times stay -1.
    if (child == 0) SendFrames(pair.writer, options, sentAt);

    std::thread receiver([&] {
        PinCurrentThread(options.cpus);
        ApplyScheduling(options.receiver);
        const int set = WaitOn(post);
        int received = 0;
        while (received < options.events) {
            epoll_event ev{};
            // Five seconds of silence end the loop, so lost frames cannot block the join.
            if (epoll_wait(set, &ev, 1, 5000) <= 0) break;
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = read(post, &count, sizeof count);
            // Taken before the queue is emptied, so that writing the record lines adds nothing to
            // the times. Events popped in one wake-up share it.
            const std::int64_t now = NowNs();
            int seq = 0;
            while (handoff.Pop(seq)) {
                wokeAt[static_cast<std::size_t>(seq)] = now;
                ++received;
                if (options.sinkFd >= 0) {
                    static const char kPress[] = "key vk=0x41 scan=0x001e flags=0x0000\n";
                    static const char kRelease[] = "key vk=0x41 scan=0x009e flags=0x0002\n";
                    const char* line = (seq & 1) != 0 ? kRelease : kPress;
                    // Both lines have the same length, so one size serves for either; the 1 taken
                    // off is the closing null.
                    [[maybe_unused]] auto wrote = write(options.sinkFd, line, sizeof kPress - 1);
                }
            }
        }
        close(set);
    });
    std::thread reader([&] {
        PinCurrentThread(options.cpus);
        ApplyScheduling(options.reader);
        const int set = WaitOn(pair.reader);
        std::array<std::uint8_t, kFrameSize> frame{};
        std::size_t have = 0;
        int read = 0;
        while (read < options.events) {
            epoll_event ev{};
            if (epoll_wait(set, &ev, 1, 5000) <= 0) break;
            for (;;) {
                // Asks just for what the current frame lacks, since a stream keeps no frame
                // boundaries. After 10 bytes the next read asks for 4, and so never takes part of
                // the following frame.
                const ssize_t got = ::read(pair.reader, frame.data() + have, frame.size() - have);
                if (got <= 0) break;
                have += static_cast<std::size_t>(got);
                if (have < frame.size()) continue;
                have = 0;
                int seq = 0;
                std::memcpy(&seq, &frame[5], sizeof seq);
                // Keeps a number out of range from indexing the arrays below.
                if (seq < 0 || seq >= options.events) continue;
                readAt[static_cast<std::size_t>(seq)] = NowNs();
                // Must come before the eventfd write: a receiver woken first could find the queue
                // empty and sleep until the next post.
                handoff.Push(seq);
                const std::uint64_t one = 1;
                [[maybe_unused]] auto written = write(post, &one, sizeof one);
                ++read;
            }
        }
        close(set);
    });

    reader.join();
    receiver.join();
    if (child > 0) {
        // The sender may have finished already, but its pid stays reserved until waitpid, so the
        // signal cannot hit another process.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    result.sentAt.assign(sentAt, sentAt + options.events);
    result.wokeAt = std::move(wokeAt);
    result.readAt = std::move(readAt);
    munmap(shared, bytes);
    close(post);
    close(pair.reader);
    close(pair.writer);
    return result;
}

}  // namespace zel::bench
