/*
 * Brings up a real zelservice process, by default with the pendant simulator behind its devices
 * folder, and gives load tests the means to watch it and to talk to its peer port. Start picks a
 * port, writes the settings and launches the processes in the order they depend on each other;
 * after that the tests learn what happens by polling the files the processes write. PeerSocket is
 * the client end and shares nothing with Daemon but the port number given to Connect.
 */
#include "tests/load/LoadHarness.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/Descriptors.h"
#include "tests/support/Loopback.h"
#include "tests/support/Programs.h"
#include "tests/support/Settings.h"

namespace zel::load {

// ------------------------------------------------------------------ Daemon

Daemon::Daemon(DaemonOptions options)
    : options_(std::move(options)),
      control_(dir_.File("control")),
      records_(dir_ / "records"),
      log_(dir_ / "events.log"),
      pendantOut_(dir_ / "sim.out") {}

Daemon::~Daemon() { Stop(); }

// A step that fails leaves its reason in problem_ for Describe and returns at once; processes
// started before it keep running until Stop or the destructor.
bool Daemon::Start() {
    if (!dir_.Made()) {
        problem_ = "no folder for the daemon";
        return false;
    }
    const std::string devices = DevicesDir();
    ::mkdir(devices.c_str(), 0700);
    port_ = test::FreeLoopbackPort();
    if (port_ == 0) {
        problem_ = "no free loopback port";
        return false;
    }
    const std::string settings = dir_.Write("zelservice.reg", test::ParameterSettingsWithPort(port_));
    if (!options_.pendant && options_.makeDevices && !options_.makeDevices(devices)) {
        problem_ = "the device entries could not be made";
        return false;
    }
    // The simulator has to report "ready" before the daemon is launched, so that the devices are
    // there when the daemon looks for them.
    if (options_.pendant) {
        if (!pendant_.Start({.args = {test::PendantSimPath(), "--devices", devices, "--no-nuv", "--no-filter"},
                             .input = test::Stream::Pipe(),
                             .output = test::Stream::File(pendantOut_.Path().string()),
                             .error = test::Stream::File(dir_.File("sim.err"))}) ||
            !Eventually([&] { return pendantOut_.Contains("ready"); }, 10s)) {
            problem_ = "zel-pendant-sim did not get ready";
            return false;
        }
    }
    if (!daemon_.Start(
            {.args = test::DaemonCommandLine(settings, devices, "record:" + records_.Path().string(), control_),
             .output = test::Stream::File(dir_.File("daemon.out")),
             .error = test::Stream::File(log_.Path().string())})) {
        problem_ = "zelservice did not start";
        return false;
    }
    // The daemon's standard error is the event log file, so this text is how Start learns that the
    // port can be used.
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
    daemon_.Stop(10s);
    pendant_.CloseInput();
    pendant_.Stop(10s);
}

bool Daemon::TerminatedWithin(std::chrono::milliseconds limit) {
    if (!daemon_.Running()) return true;
    daemon_.Signal(SIGTERM);
    return daemon_.Wait(limit) != -1;
}

// The count covers the whole log since the start, not new entries: after one match, waiting for
// the next takes a count of 2.
bool Daemon::WaitLog(const std::string& text, std::size_t count, std::chrono::milliseconds limit) const {
    return Eventually([&] { return CountLog(text) >= count; }, limit);
}

bool Daemon::WaitRecords(std::size_t count, std::chrono::milliseconds limit) const {
    return Eventually([&] { return Records().size() >= count; }, limit);
}

std::size_t Daemon::Descriptors() const { return test::OpenDescriptors(Pid()); }

std::string Daemon::Describe() const {
    std::string text = problem_.empty() ? "" : problem_ + "\n";
    text += "event log:\n";
    const auto log = Log();
    // With 100 lines the output starts at index 60; the comparison keeps the unsigned subtraction
    // from wrapping when there are fewer than 40.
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
            fd_ = test::ConnectLoopback(static_cast<std::uint16_t>(port), true);
            return fd_ >= 0;
        },
        limit);
}

bool PeerSocket::Send(const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a closed connection into a false return; without it SIGPIPE would end
        // the test process. A partial send goes on from done.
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
    // Linger switched on with zero seconds makes close discard unsent data and send a reset
    // instead of an orderly end.
    const linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
}

void PeerSocket::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace zel::load
