#include "platform/posix/PosixDevices.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>

#include "platform/posix/HopStamps.h"
#include "platform/posix/PosixDeviceProtocol.h"
#include "platform/posix/PosixLoop.h"
#include "platform/posix/UniqueFd.h"

#define ZEL_IOCTL_DEVICE_CONTROL _IOWR('Z', 0x01, zel::posix::devproto::CharDeviceControl)

namespace zel::posix {

namespace {

thread_local std::uint32_t t_lastError = kErrorSuccess;

constexpr std::uint32_t kErrorBusy = 170;  // ERROR_BUSY
constexpr const char kDevicePrefix[] = "\\\\.\\";

bool Fail(std::uint32_t error) {
    t_lastError = error;
    return false;
}

std::uint32_t ErrorFromErrno(int error) {
    switch (error) {
        case ENOENT:
        case ECONNREFUSED:
        case ENOTDIR:
            return kErrorFileNotFound;
        case EACCES:
        case EPERM:
        case EBUSY:
            return kErrorAccessDenied;
        case ENOTTY:
        case EINVAL:
        case EOPNOTSUPP:
            return kErrorNotSupported;
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
        case EIO:
        case ENXIO:
        case ENODEV:
            return kErrorDeviceNotConnected;
        case ETIMEDOUT:
            return kErrorSemTimeout;
        default:
            return kErrorGenFailure;
    }
}

enum class Kind {
    Stream,  // a tty: bytes, gathered into whole reads
    Record,  // another character device: one read() is one completion
    Socket,  // the device protocol
};

struct PendingRead {
    void* buffer = nullptr;
    std::uint32_t size = 0;
    Overlapped* overlapped = nullptr;
    CompletionRoutine routine = nullptr;
    ThreadId thread = 0;
};

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The bytes of a frame message kept for a read; the rest of a longer one is
// taken from the socket and dropped.
constexpr std::size_t kFrameKept = 64;
// Frames taken in while a control waits for its answer and no read does;
// with these full, further frames stay in the socket.
constexpr std::size_t kFramesHeld = 8;
// sequence, status and bytes returned, before a reply's output.
constexpr std::uint32_t kReplyHeadSize = 12;
// code and status, before a standing answer's output.
constexpr std::uint32_t kStandingHeadSize = 8;
// Control codes a connection keeps standing answers for.
constexpr std::size_t kStandingSlots = 4;
// A control answered from a standing answer while no read waits (so nothing
// takes in what the driver pushes) looks at the socket first when it was
// last looked at longer ago than this.
constexpr auto kStandingFreshness = std::chrono::milliseconds(100);

struct HeldFrame {
    std::uint8_t bytes[kFrameKept];
    std::uint32_t size = 0;
};

// A control's answer pushed by the driver (devproto::kStandingAnswer).
struct StandingAnswer {
    bool set = false;
    std::uint32_t code = 0;
    std::uint32_t status = 0;
    std::uint32_t size = 0;
    std::uint8_t output[devproto::kMaxStandingOutput] = {};
};

// The device control waiting for its answer; the answer's output goes
// straight into the caller's buffer.
struct WaitingControl {
    bool active = false;
    std::uint32_t sequence = 0;
    void* out = nullptr;
    std::uint32_t outSize = 0;
    bool answered = false;
    std::uint32_t status = 0;
    std::uint32_t returned = 0;
};

}  // namespace

// Bytes are taken from the descriptor only while a read or a control waits
// for them, and only as many as they need, into fixed buffers: whatever a
// device sends beyond that stays in the socket (or the tty, or the device)
// and holds the device back.
struct PosixDevices::Channel {
    UniqueFd fd;
    Kind kind = Kind::Record;

    std::mutex mutex;  // everything below
    bool dead = false;
    std::uint32_t deadError = kErrorDeviceNotConnected;
    bool closed = false;
    ThreadId ioThread = 0;
    bool watched = false;
    bool watchArmed = false;  // the watch reports readiness (EPOLLIN)
    PendingRead read;
    bool readPending = false;
    std::uint32_t streamHave = 0;  // tty: bytes of the outstanding read already in its buffer

    // Device protocol: the message being taken in.
    std::uint8_t header[devproto::kHeaderSize] = {};
    std::uint32_t headerHave = 0;
    bool inBody = false;
    std::uint8_t bodyType = 0;
    std::uint32_t bodyLength = 0;
    std::uint32_t bodyHave = 0;
    HeldFrame incoming;
    std::uint8_t replyHead[kReplyHeadSize] = {};
    HeldFrame held[kFramesHeld];
    std::size_t heldHead = 0;
    std::size_t heldCount = 0;
    WaitingControl control;
    bool draining = false;  // taking in what is left before the device dies
    // The control that timed out, until its late reply comes (0: none).
    std::uint32_t timedOutSequence = 0;
    bool timedOutAnswered = false;
    std::uint64_t straysUnreported = 0;
    Clock::time_point lastStrayLine{};
    // Standing answers, and the standing answer being taken in.
    StandingAnswer standing[kStandingSlots];
    std::size_t standingCount = 0;
    std::uint8_t standingIn[kStandingHeadSize + devproto::kMaxStandingOutput] = {};
    bool refreshing = false;       // looking for pushed answers, with nobody else waiting
    Clock::time_point lastLook{};  // the socket last read while standing answers are kept
    Clock::time_point lastStandingLine{};

    std::mutex sendMutex;     // one writer on the descriptor at a time
    std::mutex controlMutex;  // one control at a time
    std::uint32_t nextSequence = 1;

    void Kill(std::uint32_t error) {
        if (!dead) {
            dead = true;
            deadError = error;
        }
    }

    // A write that broke the stream: the frames the driver sent before it
    // went are still taken in (as many as there is room for), then the
    // device is dead. mutex held.
    void KillAfterDrain(std::uint32_t error) {
        draining = true;
        Pull();
        draining = false;
        Kill(error);
        Deliver();
    }

    // One read() into dst; the count, 0 when nothing is there now (or the
    // device is dead). mutex held.
    std::size_t ReadSome(void* dst, std::size_t want) {
        for (;;) {
            const ssize_t n = ::read(fd.Get(), dst, want);
            if (n > 0) {
                return static_cast<std::size_t>(n);
            }
            if (n == 0) {
                Kill(kErrorDeviceNotConnected);  // the driver went away
                return 0;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                Kill(ErrorFromErrno(errno));
            }
            return 0;
        }
    }

    // Takes in what the waiting read or control needs, without blocking.
    // mutex held.
    void Pull() {
        if (dead || closed || !fd.Valid()) {
            return;
        }
        switch (kind) {
            case Kind::Record:
                if (readPending) {
                    // One read() is one completion, straight into the buffer.
                    const std::size_t n = ReadSome(read.buffer, read.size);
                    if (n > 0) {
                        Complete(kErrorSuccess, static_cast<std::uint32_t>(n));
                    }
                }
                break;
            case Kind::Stream:
                while (readPending && !dead) {
                    auto* into = static_cast<std::uint8_t*>(read.buffer) + streamHave;
                    const std::size_t n = ReadSome(into, read.size - streamHave);
                    if (n == 0) {
                        break;
                    }
                    streamHave += static_cast<std::uint32_t>(n);
                    if (streamHave == read.size) {
                        streamHave = 0;
                        Complete(kErrorSuccess, read.size);
                    }
                }
                break;
            case Kind::Socket:
                PullMessages();
                break;
        }
    }

    void PullMessages() {
        std::uint8_t discard[512];
        if (standingCount != 0) {
            lastLook = Clock::now();
        }
        while (!dead) {
            if (inBody && bodyHave == bodyLength) {
                FinishMessage();
                continue;
            }
            void* dst = discard;
            std::size_t want = 0;
            if (!inBody) {
                const bool lateReplyAwaited = timedOutSequence != 0 && !timedOutAnswered;
                if (!readPending && !control.active && !lateReplyAwaited && !draining && !refreshing) {
                    return;  // nobody waits: the bytes stay in the socket
                }
                dst = header + headerHave;
                want = devproto::kHeaderSize - headerHave;
            } else if (bodyType == devproto::kFrame) {
                if (!readPending && heldCount == kFramesHeld) {
                    return;
                }
                const std::uint32_t left = bodyLength - bodyHave;
                if (bodyHave < kFrameKept) {
                    dst = incoming.bytes + bodyHave;
                    want = std::min<std::size_t>(kFrameKept - bodyHave, left);
                } else {
                    want = std::min<std::size_t>(sizeof discard, left);
                }
            } else if (bodyType == devproto::kStandingAnswer) {
                const std::uint32_t left = bodyLength - bodyHave;
                if (bodyHave < sizeof standingIn) {
                    dst = standingIn + bodyHave;
                    want = std::min<std::size_t>(sizeof standingIn - bodyHave, left);
                } else {
                    want = std::min<std::size_t>(sizeof discard, left);
                }
            } else {
                const std::uint32_t left = bodyLength - bodyHave;
                if (bodyHave < kReplyHeadSize) {
                    dst = replyHead + bodyHave;
                    want = kReplyHeadSize - bodyHave;
                } else {
                    const std::uint32_t at = bodyHave - kReplyHeadSize;
                    if (ReplyIsAwaited() && control.out != nullptr && at < control.outSize) {
                        dst = static_cast<std::uint8_t*>(control.out) + at;
                        want = std::min<std::size_t>(control.outSize - at, left);
                    } else {
                        want = std::min<std::size_t>(sizeof discard, left);
                    }
                }
            }
            const std::size_t n = ReadSome(dst, want);
            if (n == 0) {
                return;
            }
            if (!inBody) {
                headerHave += static_cast<std::uint32_t>(n);
                if (headerHave == devproto::kHeaderSize) {
                    BeginBody();
                }
            } else {
                bodyHave += static_cast<std::uint32_t>(n);
            }
        }
    }

    void BeginBody() {
        headerHave = 0;
        bodyLength = devproto::GetU32(header);
        bodyType = header[4];
        bodyHave = 0;
        const bool known = bodyType == devproto::kFrame || bodyType == devproto::kControlReply ||
                           bodyType == devproto::kStandingAnswer;
        if (!known || bodyLength > devproto::kMaxPayload ||
            (bodyType == devproto::kControlReply && bodyLength < kReplyHeadSize) ||
            (bodyType == devproto::kStandingAnswer && bodyLength < 4)) {
            Kill(kErrorGenFailure);  // the driver broke the protocol
            return;
        }
        inBody = true;
    }

    // The frame being taken in has nowhere to go until a read takes a held
    // one: whatever follows it in the socket (a control's answer too)
    // waits, however readable the socket is.
    bool FrameGateClosed() const {
        return inBody && bodyType == devproto::kFrame && !readPending && heldCount == kFramesHeld;
    }

    // The reply being taken in is the answer the waiting control expects.
    bool ReplyIsAwaited() const {
        return control.active && !control.answered && devproto::GetU32(replyHead) == control.sequence;
    }

    void FinishMessage() {
        inBody = false;
        if (bodyType == devproto::kFrame) {
            incoming.size = std::min<std::uint32_t>(bodyLength, kFrameKept);
            held[(heldHead + heldCount) % kFramesHeld] = incoming;
            ++heldCount;
            Deliver();
            return;
        }
        if (bodyType == devproto::kStandingAnswer) {
            TakeStanding();
            return;
        }
        const std::uint32_t sequence = devproto::GetU32(replyHead);
        if (ReplyIsAwaited()) {
            control.answered = true;
            control.status = devproto::GetU32(replyHead + 4);
            control.returned = devproto::GetU32(replyHead + 8);
            return;
        }
        if (sequence != 0 && sequence == timedOutSequence) {
            timedOutAnswered = true;  // the late answer; nobody waits for it any more
            return;
        }
        NoteStrayReply(sequence);
    }

    StandingAnswer* FindStanding(std::uint32_t code) {
        for (std::size_t i = 0; i < standingCount; ++i) {
            if (standing[i].code == code) {
                return &standing[i];
            }
        }
        return nullptr;
    }

    void Withdraw(std::uint32_t code) {
        StandingAnswer* answer = FindStanding(code);
        if (answer != nullptr) {
            *answer = standing[--standingCount];
            standing[standingCount] = StandingAnswer{};
        }
    }

    // A standing answer taken in whole: kept, replaced or withdrawn. One that
    // cannot be kept (too long, or no slot left) withdraws the code, so the
    // control is asked again rather than answered from an older value.
    void TakeStanding() {
        const std::uint32_t code = devproto::GetU32(standingIn);
        if (bodyLength == 4) {
            Withdraw(code);
            return;
        }
        const std::uint32_t outputSize = bodyLength < kStandingHeadSize ? 0 : bodyLength - kStandingHeadSize;
        StandingAnswer* slot = FindStanding(code);
        if (slot == nullptr && standingCount < kStandingSlots) {
            slot = &standing[standingCount++];
        }
        if (bodyLength < kStandingHeadSize || outputSize > devproto::kMaxStandingOutput || slot == nullptr) {
            Withdraw(code);
            NoteUnusedStanding(code, bodyLength);
            return;
        }
        slot->set = true;
        slot->code = code;
        slot->status = devproto::GetU32(standingIn + 4);
        slot->size = outputSize;
        std::memcpy(slot->output, standingIn + kStandingHeadSize, outputSize);
        lastLook = Clock::now();
    }

    void NoteUnusedStanding(std::uint32_t code, std::uint32_t length) {
        const Clock::time_point now = Clock::now();
        if (now - lastStandingLine < std::chrono::seconds(1)) {
            return;
        }
        std::fprintf(stderr,
                     "debug devices: a standing answer for control 0x%08x (%u bytes) is not kept; the control is "
                     "asked of the driver\n",
                     static_cast<unsigned>(code), static_cast<unsigned>(length));
        lastStandingLine = now;
    }

    // A reply nobody waits for (asked by no control, or too late): dropped,
    // with a debug line at most once a second.
    void NoteStrayReply(std::uint32_t sequence) {
        ++straysUnreported;
        const Clock::time_point now = Clock::now();
        if (now - lastStrayLine < std::chrono::seconds(1)) {
            return;
        }
        std::fprintf(stderr,
                     "debug devices: dropped %llu control repl%s that no control waits for (last sequence %u)\n",
                     static_cast<unsigned long long>(straysUnreported), straysUnreported == 1 ? "y" : "ies",
                     static_cast<unsigned>(sequence));
        straysUnreported = 0;
        lastStrayLine = now;
    }

    // Completes the outstanding read with a frame taken in, or with the
    // error of a dead device. mutex held.
    void Deliver() {
        if (!readPending) {
            return;
        }
        if (heldCount > 0) {
            const HeldFrame& frame = held[heldHead];
            const std::uint32_t size = std::min(frame.size, read.size);
            if (size != 0) {
                std::memcpy(read.buffer, frame.bytes, size);
            }
            heldHead = (heldHead + 1) % kFramesHeld;
            --heldCount;
            Complete(kErrorSuccess, size);
        } else if (dead) {
            Complete(deadError, 0);
        }
    }

    // The bytes are in the reader's buffer already; the routine runs on the
    // issuing thread.
    void Complete(std::uint32_t error, std::uint32_t transferred) {
        if (error == kErrorSuccess) {
            hops::Stamp(hops::kFrameRead);
        }
        readPending = false;
        streamHave = 0;
        const CompletionRoutine routine = read.routine;
        Overlapped* const overlapped = read.overlapped;
        QueueCompletion(read.thread, routine, error, transferred, overlapped);
    }

    // Readiness is wanted only while a read waits, so that a descriptor
    // with data nobody asked for does not keep waking the loop. A read that
    // has just completed leaves the watch as it is, since the next read is
    // usually issued at once: readiness with no read waiting then takes in
    // what it can and switches the watch off. Runs on the thread that issues
    // the reads; mutex held.
    void UpdateWatch(bool justCompleted = false) {
        if (!watched) {
            return;
        }
        if (dead || closed) {
            UnwatchFd(fd.Get());
            watched = false;
            return;
        }
        const bool want = readPending || justCompleted;
        if (want != watchArmed && ModifyFd(fd.Get(), want ? std::uint32_t{EPOLLIN} : 0u)) {
            watchArmed = want;
        }
    }

    // Writes all the bytes, waiting a while for room. sendMutex held.
    std::uint32_t SendAll(const std::uint8_t* data, std::size_t size) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
        std::size_t sent = 0;
        while (sent < size) {
            const ssize_t n = kind == Kind::Socket
                                  ? ::send(fd.Get(), data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT)
                                  : ::write(fd.Get(), data + sent, size - sent);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd.Get(), POLLOUT, 0};
                const int left = RemainingMs(deadline);
                if (left == 0 || ::poll(&p, 1, left) <= 0) {
                    // Nothing sent: the device is slow. Part of it sent: the
                    // stream is broken.
                    return sent == 0 ? std::uint32_t{kErrorSemTimeout} : std::uint32_t{kErrorDeviceNotConnected};
                }
                continue;
            }
            return ErrorFromErrno(n < 0 ? errno : EIO);
        }
        return kErrorSuccess;
    }
};

PosixDevices::PosixDevices(std::string devicesDir) : devicesDir_(std::move(devicesDir)) {}

PosixDevices::~PosixDevices() {
    if (arrivalFd_ >= 0) {
        if (CurrentThreadId() == arrivalThread_) {
            UnwatchFd(arrivalFd_);
        }
        ::close(arrivalFd_);
    }
}

bool PosixDevices::NotifyArrivals(ArrivalRoutine routine, void* context) {
    if (arrivalFd_ >= 0) {
        if (CurrentThreadId() == arrivalThread_) {
            UnwatchFd(arrivalFd_);
        }
        ::close(arrivalFd_);
        arrivalFd_ = -1;
    }
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.Valid() ||
        ::inotify_add_watch(fd.Get(), devicesDir_.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR) < 0) {
        return false;
    }
    const int raw = fd.Get();
    const bool watched = WatchFd(
        raw, EPOLLIN,
        [raw, routine, context](std::uint32_t) {
            // The names do not matter: any change may have brought a driver.
            alignas(inotify_event) char buffer[4096];
            while (::read(raw, buffer, sizeof buffer) > 0) {
            }
            routine(context);
        },
        true);
    if (!watched) {
        return false;
    }
    arrivalFd_ = fd.Release();
    arrivalThread_ = CurrentThreadId();
    return true;
}

std::shared_ptr<PosixDevices::Channel> PosixDevices::Find(DeviceHandle device) {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(device.value);
    return it == channels_.end() ? nullptr : it->second;
}

DeviceHandle PosixDevices::CreateFile(const char* path, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
    const std::size_t prefix = sizeof kDevicePrefix - 1;
    if (path == nullptr || std::strncmp(path, kDevicePrefix, prefix) != 0) {
        t_lastError = kErrorFileNotFound;
        return DeviceHandle::Invalid();
    }
    const std::string name = path + prefix;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos) {
        t_lastError = kErrorFileNotFound;
        return DeviceHandle::Invalid();
    }
    const std::string entry = devicesDir_ + "/" + name;
    // Each failure keeps its reason for the event log's entry (OpenFailure).
    auto fail = [&](std::uint32_t error, const std::string& why) {
        t_lastError = error;
        std::lock_guard lock(mutex_);
        openFailures_[path] = entry + ": " + why;
        return DeviceHandle::Invalid();
    };
    struct stat info {};
    if (::stat(entry.c_str(), &info) != 0) return fail(ErrorFromErrno(errno), std::strerror(errno));

    auto channel = std::make_shared<Channel>();
    if (S_ISSOCK(info.st_mode)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (entry.size() >= sizeof address.sun_path) return fail(kErrorFileNotFound, "path too long for a socket");
        std::memcpy(address.sun_path, entry.c_str(), entry.size() + 1);
        channel->fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!channel->fd.Valid() ||
            ::connect(channel->fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const int error = errno;
            return fail(ErrorFromErrno(error), std::string(std::strerror(error)) +
                                                   (error == ECONNREFUSED ? " (no driver serves the socket)" : ""));
        }
        ::fcntl(channel->fd.Get(), F_SETFL, ::fcntl(channel->fd.Get(), F_GETFL) | O_NONBLOCK);
        channel->kind = Kind::Socket;
    } else if (S_ISCHR(info.st_mode)) {
        channel->fd.Reset(::open(entry.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!channel->fd.Valid()) return fail(ErrorFromErrno(errno), std::strerror(errno));
        if (::isatty(channel->fd.Get())) {
            termios mode{};
            if (::tcgetattr(channel->fd.Get(), &mode) == 0) {
                ::cfmakeraw(&mode);
                ::tcsetattr(channel->fd.Get(), TCSANOW, &mode);
            }
            channel->kind = Kind::Stream;
        } else {
            channel->kind = Kind::Record;
        }
    } else {
        return fail(kErrorFileNotFound, "neither a character device nor a socket");
    }

    std::lock_guard lock(mutex_);
    const std::uintptr_t handle = nextHandle_++;
    channels_[handle] = std::move(channel);
    openFailures_.erase(path);
    t_lastError = kErrorSuccess;
    return DeviceHandle(handle);
}

std::string PosixDevices::OpenFailure(const std::string& devicePath) {
    std::lock_guard lock(mutex_);
    const auto found = openFailures_.find(devicePath);
    return found != openFailures_.end() ? found->second : std::string();
}

bool PosixDevices::CloseDevice(DeviceHandle device) {
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lock(mutex_);
        auto it = channels_.find(device.value);
        if (it == channels_.end()) {
            return Fail(kErrorInvalidHandle);
        }
        channel = std::move(it->second);
        channels_.erase(it);
    }
    std::lock_guard sendLock(channel->sendMutex);
    std::lock_guard lock(channel->mutex);
    channel->closed = true;
    if (channel->readPending) {
        channel->Complete(kErrorOperationAborted, 0);
    }
    // The watch lives in the issuing thread's loop; from any other thread
    // (at process exit, after that loop ended) there is none to remove.
    if (channel->watched && CurrentThreadId() == channel->ioThread) {
        UnwatchFd(channel->fd.Get());
    }
    channel->watched = false;
    channel->fd.Reset();
    t_lastError = kErrorSuccess;
    return true;
}

bool PosixDevices::ReadFileEx(DeviceHandle device, void* buffer, std::uint32_t size, Overlapped* overlapped,
                              CompletionRoutine routine) {
    std::shared_ptr<Channel> channel = Find(device);
    if (!channel) {
        return Fail(kErrorInvalidHandle);
    }
    const ThreadId self = CurrentThreadId();
    std::lock_guard lock(channel->mutex);
    if (channel->readPending) {
        return Fail(kErrorBusy);
    }
    if (channel->ioThread != 0 && channel->ioThread != self) {
        return Fail(kErrorInvalidHandle);  // I/O belongs to the thread that started it
    }
    channel->ioThread = self;
    channel->read = PendingRead{buffer, size, overlapped, routine, self};
    channel->readPending = true;
    if (!channel->watched && !channel->dead) {
        std::weak_ptr<Channel> weak = channel;
        if (!WatchFd(
                channel->fd.Get(), EPOLLIN,
                [weak](std::uint32_t) {
                    std::shared_ptr<Channel> c = weak.lock();
                    if (!c) {
                        return;
                    }
                    std::lock_guard guard(c->mutex);
                    if (c->closed) {
                        return;
                    }
                    const bool waited = c->readPending;
                    c->Pull();
                    c->Deliver();
                    c->UpdateWatch(waited && !c->readPending);
                },
                true)) {
            channel->readPending = false;
            return Fail(kErrorInvalidHandle);  // the thread has no loop
        }
        channel->watched = true;
        channel->watchArmed = true;
    }
    // Bytes already taken in (by a control waiting for its answer) complete
    // the read at once; a dead device fails it.
    channel->Deliver();
    channel->UpdateWatch();
    t_lastError = kErrorSuccess;
    return true;
}

bool PosixDevices::WriteFileEx(DeviceHandle device, const void* buffer, std::uint32_t size, Overlapped* overlapped,
                               CompletionRoutine routine) {
    std::shared_ptr<Channel> channel = Find(device);
    if (!channel) {
        return Fail(kErrorInvalidHandle);
    }
    std::lock_guard sendLock(channel->sendMutex);
    {
        std::lock_guard lock(channel->mutex);
        if (channel->dead) {
            return Fail(channel->deadError);
        }
    }
    devproto::Bytes bytes;
    if (channel->kind == Kind::Socket) {
        bytes = devproto::Encode(devproto::kFrame, buffer, size);
    } else {
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        bytes.assign(p, p + size);
    }
    const std::uint32_t error = channel->SendAll(bytes.data(), bytes.size());
    if (error != kErrorSuccess) {
        std::lock_guard lock(channel->mutex);
        if (channel->kind == Kind::Socket) {
            channel->KillAfterDrain(error);  // a frame cut short breaks the stream
        }
        return Fail(error);
    }
    const ThreadId self = CurrentThreadId();
    if (!QueueApc(self, [routine, size, overlapped]() { routine(kErrorSuccess, size, overlapped); })) {
        return Fail(kErrorInvalidHandle);
    }
    t_lastError = kErrorSuccess;
    return true;
}

bool PosixDevices::DeviceIoControl(DeviceHandle device, std::uint32_t code, const void* in, std::uint32_t inSize,
                                   void* out, std::uint32_t outSize, std::uint32_t* bytesReturned) {
    std::shared_ptr<Channel> channel = Find(device);
    if (!channel) {
        return Fail(kErrorInvalidHandle);
    }
    if (channel->kind != Kind::Socket) {
        devproto::CharDeviceControl record{
            code, inSize, outSize, 0, reinterpret_cast<std::uintptr_t>(in), reinterpret_cast<std::uintptr_t>(out)};
        if (::ioctl(channel->fd.Get(), ZEL_IOCTL_DEVICE_CONTROL, &record) != 0) {
            return Fail(ErrorFromErrno(errno));
        }
        if (bytesReturned != nullptr) {
            *bytesReturned = record.bytesReturned;
        }
        t_lastError = kErrorSuccess;
        return true;
    }

    bool standingResult = false;
    if (inSize == 0 && AnswerStanding(*channel, code, out, outSize, bytesReturned, standingResult)) {
        return standingResult;
    }

    std::lock_guard controlLock(channel->controlMutex);
    const std::uint32_t sequence = channel->nextSequence++;
    {
        std::lock_guard sendLock(channel->sendMutex);
        {
            std::lock_guard lock(channel->mutex);
            if (channel->dead || channel->closed) {
                return Fail(channel->dead ? channel->deadError : kErrorInvalidHandle);
            }
            channel->control = WaitingControl{true, sequence, out, outSize, false, 0, 0};
        }
        const devproto::Bytes request = devproto::EncodeControl(sequence, code, outSize, in, inSize);
        const std::uint32_t error = channel->SendAll(request.data(), request.size());
        if (error != kErrorSuccess) {
            std::lock_guard lock(channel->mutex);
            channel->control.active = false;
            channel->KillAfterDrain(error);
            return Fail(error);
        }
    }

    // Waits for the answer, reading the descriptor itself: the thread that
    // does the I/O may be this one, or busy elsewhere. Whatever the outcome,
    // the output buffer is never written once this returns.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kControlTimeoutMs);
    std::unique_lock lock(channel->mutex);
    const auto finish = [&](std::uint32_t error) {
        channel->control.active = false;
        return Fail(error);
    };
    for (;;) {
        if (channel->closed) {
            return finish(kErrorOperationAborted);
        }
        channel->Pull();
        // Frames taken in meanwhile complete a read that waits for them.
        channel->Deliver();
        if (channel->control.answered) {
            const WaitingControl answer = channel->control;
            channel->control.active = false;
            if (answer.status != kErrorSuccess) {
                return Fail(answer.status);
            }
            if (bytesReturned != nullptr) {
                *bytesReturned = answer.returned;
            }
            t_lastError = kErrorSuccess;
            return true;
        }
        if (channel->dead) {
            return finish(channel->deadError);
        }
        const int left = RemainingMs(deadline);
        if (left == 0) {
            channel->timedOutSequence = sequence;
            channel->timedOutAnswered = false;
            return finish(kErrorSemTimeout);
        }
        const int fd = channel->fd.Get();
        // Behind frames that cannot be taken in, the socket stays readable:
        // waiting on it would spin (and, under SCHED_RR, run into the
        // real-time CPU limit), so the wait sleeps until a read may have
        // taken a frame.
        const bool gateClosed = channel->FrameGateClosed();
        lock.unlock();
        pollfd p{fd, POLLIN, 0};
        if (gateClosed) {
            ::poll(nullptr, 0, std::min(left, 2));
        } else {
            ::poll(&p, 1, std::min(left, 10));
        }
        lock.lock();
    }
}

// A control the driver answered ahead (a standing answer): answered here,
// without a round trip and, while a read waits (its watch takes in what the
// driver pushes as it comes), without a system call. False when it has to
// be asked; else true, with the control's result in `result`.
bool PosixDevices::AnswerStanding(Channel& channel, std::uint32_t code, void* out, std::uint32_t outSize,
                                  std::uint32_t* bytesReturned, bool& result) {
    std::lock_guard lock(channel.mutex);
    if (channel.standingCount == 0 || channel.dead || channel.closed) {
        return false;
    }
    if (!channel.readPending && Clock::now() - channel.lastLook > kStandingFreshness) {
        channel.refreshing = true;
        channel.Pull();
        channel.refreshing = false;
        if (channel.dead) {
            return false;  // failed as asked, with the device's error
        }
    }
    const StandingAnswer* answer = channel.FindStanding(code);
    if (answer == nullptr || outSize < answer->size || (out == nullptr && answer->size != 0)) {
        return false;
    }
    if (answer->status != kErrorSuccess) {
        result = Fail(answer->status);
        return true;
    }
    if (answer->size != 0) {
        std::memcpy(out, answer->output, answer->size);
    }
    if (bytesReturned != nullptr) {
        *bytesReturned = answer->size;
    }
    t_lastError = kErrorSuccess;
    result = true;
    return true;
}

bool PosixDevices::ControlAnswered(DeviceHandle device) {
    std::shared_ptr<Channel> channel = Find(device);
    if (!channel) {
        return false;
    }
    std::lock_guard lock(channel->mutex);
    if (channel->closed) {
        return false;
    }
    channel->Pull();
    channel->Deliver();  // frames taken in with the reply
    return channel->timedOutSequence != 0 && channel->timedOutAnswered;
}

std::uint32_t PosixDevices::GetLastError() { return t_lastError; }

}  // namespace zel::posix
