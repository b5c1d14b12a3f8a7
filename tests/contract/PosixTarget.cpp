// The contract's target on the Linux platform: real loopback peers, a driver
// on a device-protocol socket in a devices folder of the case's own, and a
// .reg file reloaded as the daemon reloads it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/posix/PosixClock.h"
#include "platform/posix/PosixDeviceProtocol.h"
#include "platform/posix/PosixDevices.h"
#include "platform/posix/PosixMessageQueue.h"
#include "platform/posix/PosixProcesses.h"
#include "platform/posix/PosixSockets.h"
#include "platform/posix/PosixThreads.h"
#include "platform/posix/PosixTimers.h"
#include "platform/posix/service/PosixSettings.h"
#include "tests/contract/ContractTarget.h"
#include "tests/support/TempDir.h"

namespace zel::contract {
namespace {

// Owns the descriptor. Close sets it to -1, so the destructor can call it again without closing a
// number that may since have been given to another file, and a later Send returns false.
class PosixPeer final : public Peer {
public:
    explicit PosixPeer(int fd) : fd_(fd) {}
    ~PosixPeer() override { Close(); }
    bool Send(const Bytes& bytes) override {
        // MSG_NOSIGNAL turns a send to a closed connection into an error instead of a SIGPIPE that
        // would end the test process. A partial send counts as failure.
        return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    void Close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The driver side of one device-protocol socket: frames on Deliver, replies
// to the controls it has an answer for, silence to the rest.
class SocketDriver final : public Driver {
public:
    // Listens on the socket file and starts the serving thread only when bind and listen have both
    // succeeded; otherwise there is no thread, and Remove has just the listener to close. The name
    // ZelContract gives the path \\.\ZelContract.
    SocketDriver(std::string socketPath, std::string name)
        : socketPath_(std::move(socketPath)), path_("\\\\.\\" + std::move(name)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath_.c_str());
        if (listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener_, 1) == 0) {
            // Started from the constructor's body, when the members declared below, which Serve
            // uses, have all been constructed.
            thread_ = std::thread([this] { Serve(); });
        }
    }
    ~SocketDriver() override { Remove(); }

    std::string Path() const override { return path_; }
    void Deliver(const Bytes& bytes) override {
        // An opener's connect can succeed before Serve has accepted it, so this waits up to about
        // two seconds (400 rounds of 5 ms) for the connection. If none comes, the frame is dropped
        // without a report.
        for (int i = 0; i < 400 && conn_.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const Bytes frame = posix::devproto::Encode(posix::devproto::kFrame, bytes.data(), bytes.size());
        // Taken after the wait and not around it, so that Serve can go on handling messages
        // meanwhile.
        std::lock_guard lock(mutex_);
        if (conn_ >= 0) ::send(conn_, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    void Answer(std::uint32_t code, const Bytes& output) override {
        std::lock_guard lock(mutex_);
        answers_[code] = output;
    }
    void Silence(std::uint32_t code) override {
        std::lock_guard lock(mutex_);
        answers_.erase(code);
    }
    bool Written(Bytes& bytes) override {
        std::lock_guard lock(mutex_);
        // Copies everything taken since the driver was made, with the writes run together; nothing
        // is cleared by reading it.
        bytes = written_;
        return true;
    }
    // The order matters: the thread is stopped and joined before the descriptors are closed, so
    // Serve cannot poll or read a closed one. Unlinking the socket file makes later opens fail,
    // and closing the connection ends the outstanding read. The destructor calls this again after
    // a case has done so, which the joinable check and the -1 values allow.
    void Remove() override {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        ::unlink(socketPath_.c_str());
        if (conn_ >= 0) ::close(conn_);
        if (listener_ >= 0) ::close(listener_);
        conn_ = -1;
        listener_ = -1;
    }

private:
    // Handles a single connection: it polls the listener until one is accepted, and from then on
    // polls that connection alone.
    void Serve() {
        posix::devproto::Parser parser;
        while (running_) {
            const int conn = conn_.load();
            pollfd p{conn >= 0 ? conn : listener_, POLLIN, 0};
            // The 20 ms limit bounds how long Remove waits for the thread to notice running_. A
            // time-out or an interrupted poll simply goes round again.
            if (::poll(&p, 1, 20) <= 0) continue;
            if (conn < 0) {
                // A failed accept stores -1, which leaves the loop polling the listener.
                conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            std::uint8_t buffer[512];
            const ssize_t n = ::read(conn, buffer, sizeof buffer);
            // End of stream or an error ends the thread for good; conn_ keeps its descriptor for
            // Remove to close.
            if (n <= 0) return;
            parser.Feed(buffer, static_cast<std::size_t>(n));
            posix::devproto::Message message;
            posix::devproto::ControlRequest request;
            // A stream keeps no message boundaries, so one read may bring several messages or part
            // of one. The parser is declared outside the loop and lives across reads.
            while (parser.Next(message)) {
                // Held through the reply as well, so that it cannot mix with a frame Deliver sends
                // from the test's thread.
                std::lock_guard lock(mutex_);
                if (message.type == posix::devproto::kFrame) {
                    written_.insert(written_.end(), message.payload.begin(), message.payload.end());
                    continue;
                }
                if (!posix::devproto::DecodeControl(message, request)) continue;
                auto answer = answers_.find(request.code);
                if (answer == answers_.end()) continue;  // never answered
                // The request's sequence goes back with the reply, next to the size of the answer:
                // for the bytes 7, 0, 0, 0 the size is 4, which the control case expects as its
                // returned count.
                const Bytes reply = posix::devproto::EncodeReply(
                    request.sequence, 0, static_cast<std::uint32_t>(answer->second.size()), answer->second);
                ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
    }

    const std::string socketPath_;
    const std::string path_;
    int listener_ = -1;
    // Atomic because Serve sets it while Deliver polls it without the lock.
    std::atomic<int> conn_{-1};
    std::atomic<bool> running_{true};
    std::thread thread_;
    std::mutex mutex_;  // answers_, written_ and sends on conn_
    std::map<std::uint32_t, Bytes> answers_;
    Bytes written_;
};

// Writes the whole store as .reg text, one section per key. A dword of 26 becomes dword:0000001a,
// and any type other than kRegDword is written as a quoted string. A key without values still gets
// its header.
std::string RegText(const std::map<std::string, std::vector<StoredValue>>& keys) {
    std::string text = "REGEDIT4\r\n";
    for (const auto& [subKey, values] : keys) {
        text += "\r\n[HKEY_LOCAL_MACHINE\\" + subKey + "]\r\n";
        for (const StoredValue& value : values) {
            char dword[16];
            std::snprintf(dword, sizeof dword, "%08x", value.dword);
            text += "\"" + value.name +
                    "\"=" + (value.type == kRegDword ? std::string("dword:") + dword : "\"" + value.text + "\"") +
                    "\r\n";
        }
    }
    return text;
}

class PosixTarget final : public Target {
public:
    // Members are initialized in the order they are declared, not the order here: dir_ comes
    // first, so settings.reg is written before settings_ is given its path.
    PosixTarget()
        : settingsPath_(dir_.Write("settings.reg", "REGEDIT4\r\n")),
          devices_(dir_.File("devices")),
          settings_(settingsPath_) {
        // Must exist before AddDevice, whose driver binds its socket inside it.
        std::filesystem::create_directory(dir_ / "devices");
    }

    Kind Which() const override { return Kind::Posix; }
    IThreads& Threads() override { return threads_; }
    IMessageQueue& Queue() override { return queue_; }
    ITimers& Timers() override { return timers_; }
    IDevices& Devices() override { return devices_; }
    ISockets& Sockets() override { return sockets_; }
    ISettings& Settings() override { return settings_; }
    IProcesses& Processes() override { return processes_; }
    IClock& Clock() override { return clock_; }

    std::uint16_t PortOf(SocketHandle s) override {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        const int fd = sockets_.DescriptorOf(s);
        // The port arrives in network byte order, hence ntohs below; a handle without a descriptor
        // gives 0.
        if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
        return ntohs(address.sin_port);
    }
    std::unique_ptr<Peer> Connect(std::uint16_t port) override {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On loopback this succeeds once the port is listening, without waiting for an accept, so
        // a case can connect first and accept afterwards on the same thread.
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (fd >= 0) ::close(fd);
            return nullptr;
        }
        return std::make_unique<PosixPeer>(fd);
    }
    std::unique_ptr<Driver> AddDevice(const std::string& name) override {
        // The name serves both as the socket's file name in the devices folder and as the end of
        // the device path.
        return std::make_unique<SocketDriver>(dir_.File("devices/" + name), name);
    }
    void WriteSettings(const std::string& subKey, const std::vector<StoredValue>& values) override {
        // The file is rewritten whole, so keys_ remembers the other keys; without it, writing one
        // key would drop those written before.
        keys_[subKey] = values;
        // The stream is a temporary, closed at the end of this statement, so the text is in the
        // file before Reload reads it.
        std::ofstream(settingsPath_, std::ios::binary | std::ios::trunc) << RegText(keys_);
        settings_.Reload();
    }
    void Answers(const Ipv4Address&) override {}

private:
    // Declared first so that it is destroyed last, after the members that use files inside it.
    test::TempDir dir_{"zel-contract"};
    std::string settingsPath_;
    std::map<std::string, std::vector<StoredValue>> keys_;
    posix::PosixTimers timers_;
    // Takes timers_ by name, so timers_ has to stay declared above it.
    posix::PosixMessageQueue queue_{timers_};
    posix::PosixDevices devices_;
    posix::PosixSockets sockets_;
    posix::PosixSettings settings_;
    posix::PosixProcesses processes_;
    posix::PosixClock clock_;
    posix::PosixThreads threads_;  // goes first, waiting for its threads while the rest is still there
};

}  // namespace

// The fixture's constructor calls this, and gtest builds a fixture per test, so each case gets its
// own folder, settings and devices.
std::unique_ptr<Target> MakeTarget() { return std::make_unique<PosixTarget>(); }

}  // namespace zel::contract
