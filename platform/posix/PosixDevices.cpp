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
#include <deque>

#include "platform/posix/PosixDeviceProtocol.h"
#include "platform/posix/PosixLoop.h"
#include "platform/posix/UniqueFd.h"

#define ZEL_IOCTL_DEVICE_CONTROL _IOWR('Z', 0x01, zel::posix::devproto::CharDeviceControl)

namespace zel::posix {

namespace {

thread_local std::uint32_t t_lastError = kErrorSuccess;

constexpr std::uint32_t kErrorBusy = 170;        // ERROR_BUSY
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

}  // namespace

struct PosixDevices::Channel {
    UniqueFd fd;
    Kind kind = Kind::Record;

    std::mutex mutex;  // everything below
    bool dead = false;
    std::uint32_t deadError = kErrorDeviceNotConnected;
    bool closed = false;
    ThreadId ioThread = 0;
    bool watched = false;
    PendingRead read;
    bool readPending = false;
    devproto::Bytes stream;              // tty bytes not yet delivered
    std::deque<devproto::Bytes> frames;  // frames not yet delivered
    devproto::Parser parser;
    std::map<std::uint32_t, devproto::ControlReply> replies;
    // The control that timed out, until its late reply comes (0: none).
    std::uint32_t timedOutSequence = 0;
    bool timedOutAnswered = false;

    std::mutex sendMutex;     // one writer on the descriptor at a time
    std::mutex controlMutex;  // one control at a time
    std::uint32_t nextSequence = 1;

    void Kill(std::uint32_t error) {
        if (!dead) {
            dead = true;
            deadError = error;
        }
    }

    // Takes in whatever the descriptor has, without blocking. mutex held.
    void Pull() {
        std::uint8_t buffer[4096];
        while (!dead && fd.Valid()) {
            const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
            if (n > 0) {
                Take(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                Kill(kErrorDeviceNotConnected);  // the driver went away
                return;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                Kill(ErrorFromErrno(errno));
            }
            return;
        }
    }

    void Take(const std::uint8_t* data, std::size_t size) {
        switch (kind) {
            case Kind::Stream:
                stream.insert(stream.end(), data, data + size);
                break;
            case Kind::Record:
                frames.emplace_back(data, data + size);
                break;
            case Kind::Socket: {
                parser.Feed(data, size);
                devproto::Message message;
                while (parser.Next(message)) {
                    devproto::ControlReply reply;
                    if (message.type == devproto::kFrame) {
                        frames.push_back(std::move(message.payload));
                    } else if (devproto::DecodeReply(message, reply)) {
                        if (reply.sequence != 0 && reply.sequence == timedOutSequence) {
                            timedOutAnswered = true;  // nobody waits for it any more
                            continue;
                        }
                        replies[reply.sequence] = std::move(reply);
                    } else {
                        Kill(kErrorGenFailure);  // the driver broke the protocol
                    }
                }
                if (parser.Failed()) {
                    Kill(kErrorGenFailure);
                }
                break;
            }
        }
    }

    // Completes the outstanding read when its bytes are there, or with the
    // error of a dead device. mutex held.
    void Deliver() {
        if (!readPending) {
            return;
        }
        std::uint32_t error = kErrorSuccess;
        devproto::Bytes data;
        if (kind == Kind::Stream && stream.size() >= read.size) {
            data.assign(stream.begin(), stream.begin() + read.size);
            stream.erase(stream.begin(), stream.begin() + read.size);
        } else if (kind != Kind::Stream && !frames.empty()) {
            data = std::move(frames.front());
            frames.pop_front();
            if (data.size() > read.size) {
                data.resize(read.size);
            }
        } else if (dead) {
            error = deadError;
        } else {
            return;
        }
        Complete(error, std::move(data));
    }

    void Complete(std::uint32_t error, devproto::Bytes data) {
        readPending = false;
        const PendingRead r = read;
        QueueApc(r.thread, [r, error, data = std::move(data)]() {
            if (!data.empty()) {
                std::memcpy(r.buffer, data.data(), data.size());
            }
            r.routine(error, static_cast<std::uint32_t>(data.size()), r.overlapped);
        });
    }

    // Readiness is wanted only while a read waits, so that a descriptor
    // with data nobody asked for does not keep waking the loop. Runs on the
    // thread that issues the reads; mutex held.
    void UpdateWatch() {
        if (!watched) {
            return;
        }
        if (dead || closed) {
            UnwatchFd(fd.Get());
            watched = false;
            return;
        }
        ModifyFd(fd.Get(), readPending ? std::uint32_t{EPOLLIN} : 0u);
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

DeviceHandle PosixDevices::CreateFile(const char* path, std::uint32_t, std::uint32_t, std::uint32_t,
                                      std::uint32_t) {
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
    struct stat info {};
    if (::stat(entry.c_str(), &info) != 0) {
        t_lastError = ErrorFromErrno(errno);
        return DeviceHandle::Invalid();
    }

    auto channel = std::make_shared<Channel>();
    if (S_ISSOCK(info.st_mode)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (entry.size() >= sizeof address.sun_path) {
            t_lastError = kErrorFileNotFound;
            return DeviceHandle::Invalid();
        }
        std::memcpy(address.sun_path, entry.c_str(), entry.size() + 1);
        channel->fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!channel->fd.Valid() ||
            ::connect(channel->fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            t_lastError = ErrorFromErrno(errno);
            return DeviceHandle::Invalid();
        }
        ::fcntl(channel->fd.Get(), F_SETFL, ::fcntl(channel->fd.Get(), F_GETFL) | O_NONBLOCK);
        channel->kind = Kind::Socket;
    } else if (S_ISCHR(info.st_mode)) {
        channel->fd.Reset(::open(entry.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!channel->fd.Valid()) {
            t_lastError = ErrorFromErrno(errno);
            return DeviceHandle::Invalid();
        }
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
        t_lastError = kErrorFileNotFound;  // not a device
        return DeviceHandle::Invalid();
    }

    std::lock_guard lock(mutex_);
    const std::uintptr_t handle = nextHandle_++;
    channels_[handle] = std::move(channel);
    t_lastError = kErrorSuccess;
    return DeviceHandle(handle);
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
        channel->Complete(kErrorOperationAborted, {});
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
                    c->Pull();
                    c->Deliver();
                    c->UpdateWatch();
                },
                true)) {
            channel->readPending = false;
            return Fail(kErrorInvalidHandle);  // the thread has no loop
        }
        channel->watched = true;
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
            channel->Kill(error);  // a frame cut short breaks the stream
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
        devproto::CharDeviceControl record{code, inSize, outSize, 0, reinterpret_cast<std::uintptr_t>(in),
                                           reinterpret_cast<std::uintptr_t>(out)};
        if (::ioctl(channel->fd.Get(), ZEL_IOCTL_DEVICE_CONTROL, &record) != 0) {
            return Fail(ErrorFromErrno(errno));
        }
        if (bytesReturned != nullptr) {
            *bytesReturned = record.bytesReturned;
        }
        t_lastError = kErrorSuccess;
        return true;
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
        }
        const devproto::Bytes request = devproto::EncodeControl(sequence, code, outSize, in, inSize);
        const std::uint32_t error = channel->SendAll(request.data(), request.size());
        if (error != kErrorSuccess) {
            std::lock_guard lock(channel->mutex);
            channel->Kill(error);
            return Fail(error);
        }
    }

    // Waits for the answer, reading the descriptor itself: the thread that
    // does the I/O may be this one, or busy elsewhere.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kControlTimeoutMs);
    std::unique_lock lock(channel->mutex);
    for (;;) {
        if (channel->closed) {
            return Fail(kErrorOperationAborted);
        }
        channel->Pull();
        auto it = channel->replies.find(sequence);
        if (it != channel->replies.end()) {
            devproto::ControlReply reply = std::move(it->second);
            channel->replies.erase(it);
            // Frames taken in meanwhile complete a read that waits for them.
            channel->Deliver();
            if (reply.status != kErrorSuccess) {
                return Fail(reply.status);
            }
            const std::size_t copied = std::min<std::size_t>(outSize, reply.output.size());
            if (out != nullptr && copied != 0) {
                std::memcpy(out, reply.output.data(), copied);
            }
            if (bytesReturned != nullptr) {
                *bytesReturned = reply.returned;
            }
            t_lastError = kErrorSuccess;
            return true;
        }
        channel->Deliver();
        if (channel->dead) {
            return Fail(channel->deadError);
        }
        const int left = RemainingMs(deadline);
        if (left == 0) {
            channel->timedOutSequence = sequence;
            channel->timedOutAnswered = false;
            return Fail(kErrorSemTimeout);
        }
        const int fd = channel->fd.Get();
        lock.unlock();
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, std::min(left, 10));
        lock.lock();
    }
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
