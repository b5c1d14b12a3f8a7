/*
 * Drives key events into the daemon at fixed times and measures how long each takes to come out as
 * a record. RunEvents starts the tap, lets SendOnSchedule call the source once per slot, then
 * pairs record i with send time i. The source behind the callback can be a TCP connection, a
 * device entry served by this process, or a child simulator fed by text commands. Each must be
 * connected before the schedule runs: PeerConnection by Connect, PendantDevice by Create and then
 * WaitOpened, SimulatorPendant by Start.
 */
#include "bench/latency/KeySources.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/un.h>
#include <termios.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <thread>

#include "link/AddressEntry.h"
#include "link/PendantFrame.h"
#include "platform/Types.h"
#include "net/PeerProtocol.h"
#include "platform/posix/PosixDeviceProtocol.h"
#include "tests/support/Wait.h"

namespace zel::bench {

// The sender's vector and flag need no lock, because the caller reads them only after the join. A
// failed send ends the schedule early.
std::vector<std::int64_t> SendOnSchedule(const EventRun& run, const SendEvent& send, bool* failed) {
    std::vector<std::int64_t> sentAt(static_cast<std::size_t>(run.events), 0);
    *failed = false;
    std::thread sender([&] {
        PinCurrentThread(run.senderCpus);
        RaiseScheduleKeeper();
        const std::int64_t start = NowNs() + 10'000'000;
        for (int i = 0; i < run.events; ++i) {
            // Deadlines are absolute, so one late send does not shift those after it: with 2 ms
            // spacing, event 5 is due 10 ms after the start however long event 4 took. The start
            // lies 10 ms ahead so that event 0 waits for its slot too.
            SleepUntilNs(start + i * run.spacingNs);
            sentAt[static_cast<std::size_t>(i)] = NowNs();
            if (!send(i, (i & 1) != 0)) {
                *failed = true;
                return;
            }
        }
    });
    sender.join();
    return sentAt;
}

EventResult RunEvents(const EventRun& run, RecordTap& tap, const SendEvent& send) {
    EventResult result;
    tap.Clear();
    tap.Start(run.observerCpu, static_cast<std::size_t>(run.events) + 16);
    // The tap is spinning before the first event goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    bool sendFailed = false;
    const std::vector<std::int64_t> sentAt = SendOnSchedule(run, send, &sendFailed);
    // Gives the last records up to 3 s to arrive. Stopping the tap straight after the last send
    // would count records still on their way as missing.
    test::Eventually([&] { return tap.Count() >= static_cast<std::size_t>(run.events); }, std::chrono::seconds(3));
    tap.Stop();
    if (sendFailed) result.error = "the source failed to send";

    // Records beyond the number of events are ignored, and a shortfall counts as missing: 9998
    // records for 10000 events leave 2 missing. Only events with a record get a sentAt entry, so
    // sentAt and latencies stay equally long.
    const std::size_t seen = std::min(tap.Count(), static_cast<std::size_t>(run.events));
    result.missing = static_cast<std::size_t>(run.events) - seen;
    for (std::size_t i = 0; i < seen; ++i) {
        // Odd events are releases, by the same test the sender uses. A mismatch is only counted;
        // its latency is still kept.
        if (tap.IsRelease(i) != ((i & 1) != 0)) ++result.mismatched;
        result.sentAt.push_back(sentAt[i]);
        result.latencies.push_back(tap.TimeOf(i) - sentAt[i]);
    }
    return result;
}

PeerConnection::~PeerConnection() { Close(); }

// If socket fails, fd_ is -1 and the connect below fails as well, so that case is reported through
// the same path.
bool PeerConnection::Connect(int port, std::string* error) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = std::string("connect to the peer port: ") + std::strerror(errno);
        Close();
        return false;
    }
    return true;
}

bool PeerConnection::SendKey(std::uint8_t code) {
    const std::uint8_t message[2] = {kPeerTypeKey, code};
    // MSG_NOSIGNAL turns a connection closed by the other end into a false return instead of a
    // SIGPIPE that would end the harness.
    return send(fd_, message, sizeof message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof message);
}

void PeerConnection::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

PendantDevice::~PendantDevice() { Close(); }

bool PendantDevice::Create(const std::string& devicesDir, Kind kind, bool pushCount, std::string* error) {
    Close();
    kind_ = kind;
    pushCount_ = pushCount;
    path_ = devicesDir + "/LumCanPnP";
    // A leftover entry would make bind or symlink fail, since neither replaces an existing name.
    unlink(path_.c_str());
    if (kind == Kind::Socket) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 4) != 0) {
            *error = "cannot make the device socket " + path_ + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0 || ptsname(fd_) == nullptr ||
        symlink(ptsname(fd_), path_.c_str()) != 0) {
        *error = "cannot make the device pty: " + std::string(std::strerror(errno));
        return false;
    }
    termios tio{};
    // Raw mode stops the terminal layer from echoing or translating bytes, which would corrupt
    // binary frames.
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
    return true;
}

// For a socket, fd_ exists only after the accept here, so SendKey must not come earlier. The count
// is pushed before Serve starts and so goes out ahead of any reply. A pty already has its
// descriptor from Create, so nothing is waited for and the thread starts at once.
bool PendantDevice::WaitOpened(int timeoutMs, std::string* error) {
    if (kind_ == Kind::Socket) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) {
            *error = "the daemon did not open the pendant device";
            return false;
        }
        fd_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd_ < 0) {
            *error = std::string("accept on the device socket: ") + std::strerror(errno);
            return false;
        }
        if (pushCount_) {
            posix::devproto::Bytes count;
            posix::devproto::PutU32(count, 0);
            const auto message = posix::devproto::EncodeStandingAnswer(IOCTL_GET_ADDRESS_COUNT, kErrorSuccess, count);
            if (send(fd_, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
                *error = std::string("push of the address count: ") + std::strerror(errno);
                return false;
            }
        }
    }
    running_ = true;
    thread_ = std::thread([this] { Serve(); });
    return true;
}

// The pty carries the bare frame, while the socket needs it wrapped as a kFrame message. A short
// write counts as failure.
bool PendantDevice::SendKey(std::uint8_t code) {
    const PendantFrame frame = MakeFrame(kFrameFromPendant, kFrameIdKey, 1, code);
    if (kind_ == Kind::Pty) return write(fd_, &frame, sizeof frame) == static_cast<ssize_t>(sizeof frame);
    const posix::devproto::Bytes message = posix::devproto::Encode(posix::devproto::kFrame, &frame, sizeof frame);
    return send(fd_, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

// Takes the frames the daemon writes and answers the device controls as a
// CAN driver without addresses: the count is 0, the list empty, state
// reports are taken; anything else is not supported.
void PendantDevice::Serve() {
    posix::devproto::Parser parser;
    std::uint8_t buffer[4096];
    while (running_) {
        pollfd p{fd_, POLLIN, 0};
        // The 100 ms limit lets the loop see running_ turn false on an idle device, so the join in
        // Close does not hang.
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got <= 0) {
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) return;
            continue;
        }
        // On a pty the bytes are read only to drain them, so the daemon's output does not pile up
        // in the terminal's buffer.
        if (kind_ == Kind::Pty) continue;
        parser.Feed(buffer, static_cast<std::size_t>(got));
        posix::devproto::Message message;
        // The stream keeps no message boundaries, so one read may bring several messages or part
        // of one. The parser lives outside the read loop to carry a partial message over.
        while (parser.Next(message)) {
            posix::devproto::ControlRequest request;
            if (!posix::devproto::DecodeControl(message, request)) continue;
            posix::devproto::Bytes output;
            std::uint32_t status = kErrorSuccess;
            if (request.code == IOCTL_GET_ADDRESS_COUNT) {
                ++countAsked_;
                posix::devproto::PutU32(output, 0);
            } else if (request.code == IOCTL_GET_ADDRESS_LIST) {
                output.assign(sizeof(AddressEntry), 0);  // the spare entry only
            } else if (request.code != IOCTL_SET_ADDRESS_STATE) {
                status = kErrorNotSupported;
            }
            // The answer is cut to the room the caller offered, and the returned size is taken
            // after that: a count asked for with outSize 0 yields success and no bytes.
            if (output.size() > request.outSize) output.resize(request.outSize);
            const auto returned = static_cast<std::uint32_t>(output.size());
            const auto reply = posix::devproto::EncodeReply(request.sequence, status, returned, output);
            [[maybe_unused]] auto sent = send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }
}

// Clearing running_ must come before the join, or Serve would go on. The join comes before the
// closes, so the thread cannot poll a descriptor number that has been closed and reused. Calling
// it again does nothing, because the descriptors and the path are reset.
void PendantDevice::Close() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    if (listener_ >= 0) close(listener_);
    fd_ = listener_ = -1;
    if (!path_.empty()) unlink(path_.c_str());
    path_.clear();
}

SimulatorPendant::~SimulatorPendant() { Stop(); }

// The child counts as ready once its device entry exists, for which it gets 5 s.
bool SimulatorPendant::Start(const std::string& binary, const std::string& devicesDir, const cpu_set_t& cpus,
                             bool pushCount, std::string* error) {
    std::vector<std::string> args = {binary, "--devices", devicesDir, "--no-nuv", "--no-filter"};
    if (!pushCount) args.push_back("--no-push");
    if (!process_.Start({.args = args, .input = test::Stream::Pipe(), .output = test::Stream::Null(), .cpus = cpus})) {
        *error = "zel-pendant-sim could not be started";
        return false;
    }
    const std::string entry = devicesDir + "/LumCanPnP";
    // No address list, as PendantDevice: the simulator pushes the count 0.
    if (test::Eventually([&] { return access(entry.c_str(), F_OK) == 0; }, std::chrono::seconds(5))) return true;
    *error = "zel-pendant-sim made no device entry in " + devicesDir;
    return false;
}

// Bit 7 of the code marks a release and is stripped from the number: 0x85 becomes "release 5" and
// 0x05 becomes "key 5". The newline ends the command.
bool SimulatorPendant::SendKey(std::uint8_t code) {
    char line[32];
    const int n = (code & 0x80) != 0 ? std::snprintf(line, sizeof line, "release %u\n", code & 0x7Fu)
                                     : std::snprintf(line, sizeof line, "key %u\n", static_cast<unsigned>(code));
    return process_.Write(std::string(line, static_cast<std::size_t>(n)));
}

void SimulatorPendant::Stop() {
    // End of input: the simulator removes its entries and ends; one that
    // does not within 2 s is killed.
    process_.CloseInput();
    if (process_.Started() && process_.Wait(std::chrono::seconds(2)) == -1) process_.Stop(std::chrono::milliseconds(0));
}

}  // namespace zel::bench
