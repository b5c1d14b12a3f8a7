#include "tests/load/LoadHarness.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace zel::load {
namespace {

const std::string kBinaries = ZEL_BINARY_DIR;
const std::string kDaemonBinary = kBinaries + "/app/posix/zelservice";
const std::string kSimBinary = kBinaries + "/tools/zel-pendant-sim/zel-pendant-sim";

int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::vector<std::string> FileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t CountIn(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos;
    return n;
}

}  // namespace

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// ------------------------------------------------------------------ Child

Child::~Child() { Stop(); }

bool Child::Start(const std::vector<std::string>& argv, const std::string& stderrPath) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid_ < 0) return false;
    input_ = in[1];
    output_ = out[0];
    reader_ = std::thread([this] {
        std::string partial;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(output_, buffer, sizeof buffer);
            if (got <= 0) {
                if (got < 0 && errno == EINTR) continue;
                return;
            }
            partial.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
                std::lock_guard lock(mutex_);
                lines_.push_back(partial.substr(0, end));
                partial.erase(0, end + 1);
            }
        }
    });
    return true;
}

void Child::Write(const std::string& text) {
    std::size_t done = 0;
    while (input_ >= 0 && done < text.size()) {
        const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::vector<std::string> Child::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::size_t Child::Count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return CountIn(lines_, text);
}

bool Child::Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

bool Child::EndsAfterSignal(int signal, std::chrono::milliseconds limit) {
    if (pid_ <= 0) return true;
    ::kill(pid_, signal);
    if (!Eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, limit)) return false;
    pid_ = -1;
    return true;
}

void Child::Stop() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        bool ended = Eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10s);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (output_ >= 0) ::close(output_);
    output_ = -1;
}

// ------------------------------------------------------------------ Daemon

Daemon::Daemon(DaemonOptions options) : options_(options) {
    char pattern[] = "/tmp/zel-load-XXXXXX";
    dir_ = ::mkdtemp(pattern) ? pattern : "/tmp/zel-load";
    records_ = dir_ + "/records";
    log_ = dir_ + "/events.log";
    control_ = dir_ + "/control";
}

Daemon::~Daemon() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

bool Daemon::Start() {
    const std::string devices = dir_ + "/devices";
    ::mkdir(devices.c_str(), 0700);
    port_ = FreePort();
    {
        char value[16];
        std::snprintf(value, sizeof value, "%08x", static_cast<unsigned>(port_));
        std::ofstream settings(dir_ + "/zelservice.reg", std::ios::binary);
        settings << "Windows Registry Editor Version 5.00\r\n\r\n"
                 << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameter]\r\n"
                 << "\"Port\"=dword:" << value << "\r\n";
    }
    if (!options_.pendant && options_.makeDevices && !options_.makeDevices(devices)) {
        problem_ = "the device entries could not be made";
        return false;
    }
    if (options_.pendant) {
        if (!pendant_.Start({kSimBinary, "--devices", devices, "--no-nuv", "--no-filter"}, dir_ + "/sim.err") ||
            !Eventually([&] { return pendant_.Count("ready") > 0; }, 10s)) {
            problem_ = "zel-pendant-sim did not get ready";
            return false;
        }
    }
    if (!daemon_.Start({kDaemonBinary, "--settings", dir_ + "/zelservice.reg", "--devices", devices, "--input",
                        "record:" + records_, "--log", "stderr", "--control", control_},
                       log_)) {
        problem_ = "zelservice did not start";
        return false;
    }
    if (!WaitLog("listening to port", 1, 15s)) {
        problem_ = "zelservice did not listen";
        return false;
    }
    if (options_.pendant && !WaitLog("ZEL init", 1, 15s)) {
        problem_ = "zelservice did not open the CAN device";
        return false;
    }
    return true;
}

void Daemon::Stop() {
    daemon_.Stop();
    pendant_.Stop();
}

std::vector<std::string> Daemon::Log() const { return FileLines(log_); }

std::size_t Daemon::CountLog(const std::string& text) const { return CountIn(Log(), text); }

bool Daemon::WaitLog(const std::string& text, std::size_t count, std::chrono::milliseconds limit) const {
    return Eventually([&] { return CountLog(text) >= count; }, limit);
}

std::vector<std::string> Daemon::Records() const { return FileLines(records_); }

bool Daemon::WaitRecords(std::size_t count, std::chrono::milliseconds limit) const {
    return Eventually([&] { return Records().size() >= count; }, limit);
}

std::size_t Daemon::Descriptors() const {
    std::size_t n = 0;
    const std::string dir = "/proc/" + std::to_string(Pid()) + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

std::string Daemon::Describe() const {
    std::string text = problem_.empty() ? "" : problem_ + "\n";
    text += "event log:\n";
    const auto log = Log();
    const std::size_t from = log.size() > 40 ? log.size() - 40 : 0;
    for (std::size_t i = from; i < log.size(); ++i) text += "  " + log[i] + "\n";
    return text;
}

// ------------------------------------------------------------------ PeerSocket

PeerSocket::~PeerSocket() { Close(); }

bool PeerSocket::Connect(int port, std::chrono::milliseconds limit) {
    return Eventually(
        [&] {
            Close();
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const int on = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
            Close();
            return false;
        },
        limit);
}

bool PeerSocket::Send(const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void PeerSocket::Reset() {
    if (fd_ < 0) return;
    const linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
}

void PeerSocket::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// ------------------------------------------------------------------ ControlClient

ControlClient::~ControlClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool ControlClient::Connect(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool ControlClient::Send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<std::string> ControlClient::ReadLines(std::size_t count, std::chrono::milliseconds limit) {
    std::vector<std::string> lines;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (lines.size() < count && std::chrono::steady_clock::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[8192];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        partial_.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t at; (at = partial_.find('\n')) != std::string::npos;) {
            lines.push_back(partial_.substr(0, at));
            partial_.erase(0, at + 1);
        }
    }
    return lines;
}

}  // namespace zel::load
