/*
 * Plays three device drivers towards a service, through Unix sockets that speak the device
 * protocol or through ptys that carry raw frames, and prints each event as a line. After Start, an
 * event loop has to call Collect on every turn, poll the descriptors and run the handlers of those
 * that are ready. Bytes from a socket go through the endpoint's parser to OnMessage, and Answer
 * builds the reply to a device control. Commands such as SendFrame and Unplug change the same
 * endpoint records without any locking, so they belong on the loop's thread.
 */
#include "Simulator.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "link/PendantDevices.h"

namespace zel::pendantsim {

namespace {

// Win32 error numbers, which Answer puts in the reply's status: 1 for a control the device does
// not know, 87 for input that is too short.
constexpr std::uint32_t kErrorInvalidFunction = 1;
constexpr std::uint32_t kErrorInvalidParameter = 87;

// Both tables are indexed by DeviceIndex, so their order must follow that enum.
const char* const kDevicePaths[kDeviceCount] = {kCanDevicePath, kNuvDevicePath, kFilterDevicePath};
const char* const kShortNames[kDeviceCount] = {"can", "nuv", "filter"};

// Skips the length of the prefix without comparing it, so every path in kDevicePaths has to begin
// with kDevicePathPrefix.
std::string EntryName(const char* devicePath) { return devicePath + std::strlen(kDevicePathPrefix); }

// Resetting the variable to -1 makes a second call do nothing. Otherwise it could close an
// unrelated descriptor that has been given the same number since.
void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

// Only works out names and paths; nothing is made on disk before Start. Here exists is fixed for
// the object's life, while present follows Make and Unmake.
Simulator::Simulator(const SimOptions& options) : options_(options) {
    const bool exists[kDeviceCount] = {options.can, options.nuv, options.filter};
    for (int i = 0; i < kDeviceCount; ++i) {
        endpoints_[i].name = EntryName(kDevicePaths[i]);
        endpoints_[i].path = options.devicesDir + "/" + endpoints_[i].name;
        endpoints_[i].exists = exists[i];
    }
}

Simulator::~Simulator() { Stop(); }

void Simulator::Print(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Output to a pipe is buffered in blocks, so without the flush a program reading these lines
    // would get them late.
    std::fflush(stdout);
}

// Takes the short name or the entry name in any case, and leaves device untouched when it returns
// false.
bool Simulator::FindDevice(const std::string& name, DeviceIndex& device) {
    for (int i = 0; i < kDeviceCount; ++i) {
        if (strcasecmp(name.c_str(), kShortNames[i]) == 0 ||
            strcasecmp(name.c_str(), EntryName(kDevicePaths[i]).c_str()) == 0) {
            device = static_cast<DeviceIndex>(i);
            return true;
        }
    }
    return false;
}

// Old entries are removed even for devices left out by the options, so the service cannot find one
// from an earlier run. On failure the entries already made stay until Stop.
bool Simulator::Start(std::string& error) {
    for (Endpoint& e : endpoints_) {
        ::unlink(e.path.c_str());  // a stale entry of an earlier run
        if (e.exists && !Make(e, error)) {
            return false;
        }
    }
    Print("ready");
    return true;
}

// Can run more than once, as the destructor calls it too: Unmake unlinks only a present entry and
// skips closed descriptors.
void Simulator::Stop() {
    for (Endpoint& e : endpoints_) {
        Unmake(e, true);
    }
}

bool Simulator::Make(Endpoint& e, std::string& error) {
    if (options_.pty) {
        e.masterFd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (e.masterFd < 0 || ::grantpt(e.masterFd) != 0 || ::unlockpt(e.masterFd) != 0) {
            error = "cannot make a pty: " + std::string(std::strerror(errno));
            return false;
        }
        const char* slave = ::ptsname(e.masterFd);
        e.slaveFd = slave ? ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (e.slaveFd < 0) {
            error = "cannot open the pty's slave: " + std::string(std::strerror(errno));
            return false;
        }
        // Frames are binary, so both ends are set to raw mode before the link appears. A terminal
        // in its usual mode would echo bytes, translate line ends and hold input back until a
        // newline.
        termios mode{};
        ::tcgetattr(e.slaveFd, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(e.slaveFd, TCSANOW, &mode);
        ::tcgetattr(e.masterFd, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(e.masterFd, TCSANOW, &mode);
        ::fcntl(e.masterFd, F_SETFL, ::fcntl(e.masterFd, F_GETFL) | O_NONBLOCK);
        // Replaced in one step, so the service never finds the entry missing.
        const std::string temporary = e.path + ".new";
        ::unlink(temporary.c_str());
        if (::symlink(slave, temporary.c_str()) != 0 || ::rename(temporary.c_str(), e.path.c_str()) != 0) {
            error = "cannot link " + e.path + ": " + std::strerror(errno);
            return false;
        }
        // Part of a frame left from the previous pty would shift the boundaries of all frames read
        // from the new one.
        e.raw.clear();
    } else {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The comparison keeps room for the terminating zero that the copy below includes. On
        // Linux sun_path has 108 bytes, so the longest path accepted is 107.
        if (e.path.size() >= sizeof address.sun_path) {
            error = "path too long for a socket: " + e.path;
            return false;
        }
        std::memcpy(address.sun_path, e.path.c_str(), e.path.size() + 1);
        ::unlink(e.path.c_str());
        // The entry is unlinked first because bind fails on a path that exists. The listener is
        // non-blocking since OnAccept calls accept4 until it fails.
        e.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (e.listenFd < 0 || ::bind(e.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(e.listenFd, 4) != 0) {
            error = "cannot serve " + e.path + ": " + std::strerror(errno);
            return false;
        }
    }
    e.present = true;
    return true;
}

// The entry goes first, so that a service reopening at once finds it gone.
void Simulator::Unmake(Endpoint& e, bool unlinkEntry) {
    if (unlinkEntry && e.present) {
        ::unlink(e.path.c_str());
    }
    // Descriptors are closed whether or not the endpoint is present, which also releases those of
    // a Make that failed partway.
    CloseFd(e.listenFd);
    CloseConnection(e);
    CloseFd(e.masterFd);
    CloseFd(e.slaveFd);
    e.present = false;
}

// The listener stays open, so the service can connect again. A new parser drops any half-received
// message, which would otherwise be joined to the first bytes of the next connection.
void Simulator::CloseConnection(Endpoint& e) {
    if (e.connFd >= 0) {
        CloseFd(e.connFd);
        e.parser = devproto::Parser();
        Print("close " + e.name);
    }
}

// Each descriptor is pushed together with its handler, so the same index fits both vectors, and
// callers adding their own must do likewise. The lists hold for one turn only, as handlers and
// commands open and close descriptors. Handlers refer to this object and must not outlive it.
void Simulator::Collect(std::vector<pollfd>& fds, std::vector<ReadyHandler>& handlers) {
    for (Endpoint& e : endpoints_) {
        if (e.listenFd >= 0) {
            fds.push_back({e.listenFd, POLLIN, 0});
            // This handler needs no check of its own: if the device was removed earlier in the
            // turn, accept4 fails on -1 and OnAccept returns.
            handlers.push_back([this, &e](short) { OnAccept(e); });
        }
        // A handler runs only while its descriptor is still the endpoint's:
        // an earlier handler of the same turn may have replaced it.
        if (e.connFd >= 0) {
            const int fd = e.connFd;
            fds.push_back({fd, POLLIN, 0});
            handlers.push_back([this, &e, fd](short) {
                if (e.connFd == fd) OnConnection(e);
            });
        }
        if (e.masterFd >= 0) {
            const int fd = e.masterFd;
            fds.push_back({fd, POLLIN, 0});
            handlers.push_back([this, &e, fd](short) {
                if (e.masterFd == fd) OnMaster(e);
            });
        }
    }
}

// One open at a time, as share mode 0 asks: a new connection replaces the
// old one, whose close the service may not have finished yet.
void Simulator::OnAccept(Endpoint& e) {
    // Takes all waiting connections; when there are several, each replaces the one before and the
    // last stays.
    for (;;) {
        const int fd = ::accept4(e.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        // The old connection is closed only after the new one has been accepted, so the two never
        // have the same number and the check in Collect can tell them apart.
        CloseConnection(e);
        e.connFd = fd;
        Print("open " + e.name);
        // A service that has just opened the CAN device gets the current count without asking,
        // even if the list was set while nobody was connected.
        if (&e == &endpoints_[kCanIndex]) {
            PushCount();
        }
    }
}

void Simulator::OnConnection(Endpoint& e) {
    std::uint8_t buffer[4096];
    const ssize_t n = ::read(e.connFd, buffer, sizeof buffer);
    if (n <= 0) {
        // These errors only mean there is nothing to read now. Any other error, or a read of 0
        // when the service has closed its end, ends the connection.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        CloseConnection(e);
        return;
    }
    e.parser.Feed(buffer, static_cast<std::size_t>(n));
    // The index is the endpoint's place in the array, so e must be an element of endpoints_ and
    // not a copy.
    const DeviceIndex device = static_cast<DeviceIndex>(&e - endpoints_);
    devproto::Message message;
    // OnMessage closes the connection when a reply cannot be sent, so connFd is checked again
    // before each message.
    while (e.connFd >= 0 && e.parser.Next(message)) {
        OnMessage(e, device, message);
    }
    if (e.parser.Failed()) {
        Print("error: " + e.name + ": the service broke the device protocol");
        CloseConnection(e);
    }
}

// A pty delivers a stream without frame boundaries, so bytes gather in raw until a frame is whole.
// With 14-byte frames, 30 bytes print two frames and leave 2 for the next read.
void Simulator::OnMaster(Endpoint& e) {
    std::uint8_t buffer[4096];
    const ssize_t n = ::read(e.masterFd, buffer, sizeof buffer);
    if (n <= 0) {
        return;
    }
    e.raw.insert(e.raw.end(), buffer, buffer + n);
    while (e.raw.size() >= kPendantFrameSize) {
        PrintWritten(e.raw.data(), kPendantFrameSize);
        e.raw.erase(e.raw.begin(), e.raw.begin() + kPendantFrameSize);
    }
}

// Frames are printed and get no reply. A control that decodes is replied to even when Answer
// refuses it, and the reply repeats the request's sequence so the service can match the two.
void Simulator::OnMessage(Endpoint& e, DeviceIndex device, const devproto::Message& message) {
    if (message.type == devproto::kFrame) {
        PrintWritten(message.payload.data(), message.payload.size());
        return;
    }
    devproto::ControlRequest request;
    if (!devproto::DecodeControl(message, request)) {
        Print("error: " + e.name + ": unexpected message from the service");
        return;
    }
    std::uint32_t status = 0;
    std::uint32_t returned = 0;
    devproto::Bytes output = Answer(device, request, status, returned);
    if (!WriteAll(e.connFd, devproto::EncodeReply(request.sequence, status, returned, output))) {
        CloseConnection(e);
    }
}

// Gives the output bytes, with the status and the returned count set through the references. The
// count is separate because the NUV probe may report a number that differs from the bytes sent.
devproto::Bytes Simulator::Answer(DeviceIndex device, const devproto::ControlRequest& request, std::uint32_t& status,
                                  std::uint32_t& returned) {
    devproto::Bytes output;
    status = 0;
    if (device == kCanIndex) {
        const std::uint32_t code = request.code;
        // The conditional yields the chosen counter itself, so the increment acts on it. Counting
        // comes before any check, so a state report refused for short input is counted too.
        ++(code == IOCTL_GET_ADDRESS_COUNT   ? asked_.count
           : code == IOCTL_GET_ADDRESS_LIST  ? asked_.list
           : code == IOCTL_SET_ADDRESS_STATE ? asked_.state
                                             : asked_.other);
    }
    auto dword = [&](std::uint32_t value) {
        devproto::PutU32(output, value);
        // Never sends more than the caller's buffer holds: an outSize of 2 leaves two bytes, and 0
        // leaves none.
        output.resize(std::min<std::size_t>(output.size(), request.outSize));
    };
    if (device == kNuvIndex && request.code == kIoctlNuvProbe) {
        dword(options_.nuvProbeValue);
        // Comes from the options and not from the output size. With --nuv-probe 1:5 the reply
        // carries the value 1 but reports 5 bytes.
        returned = options_.nuvProbeBytes;
    } else if (device == kCanIndex && request.code == IOCTL_GET_ADDRESS_COUNT) {
        dword(static_cast<std::uint32_t>(addresses_.size()));
        returned = static_cast<std::uint32_t>(output.size());
    } else if (device == kCanIndex && request.code == IOCTL_GET_ADDRESS_LIST) {
        // The entries and one spare, as far as the buffer reaches.
        std::vector<AddressEntry> list = addresses_;
        // With three addresses and a large buffer, four entries go out, the last one default-made.
        // A buffer of exactly three entries gets just the three, and an empty list still gives the
        // spare.
        list.push_back(AddressEntry{});
        // The entries go out as they lie in memory, so the layout of AddressEntry is part of what
        // the service reads.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(list.data());
        const std::size_t size = std::min<std::size_t>(list.size() * sizeof(AddressEntry), request.outSize);
        output.assign(bytes, bytes + size);
        returned = static_cast<std::uint32_t>(size);
    } else if (device == kCanIndex && request.code == IOCTL_SET_ADDRESS_STATE) {
        // Input longer than the report is accepted and the rest ignored.
        if (request.input.size() < sizeof(AddressStateReport)) {
            status = kErrorInvalidParameter;
            return output;
        }
        AddressStateReport report{};
        // Copied out because the bytes of the input need not be aligned for the struct.
        std::memcpy(&report, request.input.data(), sizeof report);
        Print("state-report " + std::to_string(report.identifier) + " " + std::to_string(report.state));
        // The driver keeps the state it was told, as the next list shows.
        for (AddressEntry& entry : addresses_) {
            // Every entry with this identifier is changed. An unknown identifier changes none, and
            // the control still succeeds.
            if (entry.identifier == report.identifier) {
                entry.state = report.state;
            }
        }
        dword(0);
        returned = static_cast<std::uint32_t>(output.size());
    } else {
        // The filter device has no branch above, so all its controls end here.
        status = kErrorInvalidFunction;
    }
    return output;
}

void Simulator::PrintWritten(const std::uint8_t* frame, std::size_t size) {
    std::string line = "written";
    for (std::size_t i = 0; i < size; ++i) {
        // Room for a space, two hex digits and the terminating zero.
        char item[4];
        std::snprintf(item, sizeof item, " %02X", frame[i]);
        line += item;
    }
    Print(line);
}

// Sends everything or returns false. After false part of a message may already be out, which
// leaves the stream out of step, so callers close the connection.
bool Simulator::WriteAll(int fd, const devproto::Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // With MSG_NOSIGNAL a closed peer gives an error here; without it SIGPIPE would end the
        // simulator.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            // The wait is up to 2 seconds each time the socket is full, and the event loop stands
            // still meanwhile.
            if (::poll(&p, 1, 2000) <= 0) {
                return false;
            }
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void Simulator::SendFrame(const devproto::Bytes& bytes) {
    // Frames come from the CAN driver when there is one, else from the NUV driver.
    Endpoint* target = nullptr;
    // The order sets the preference. After the CAN device is removed, frames go to the NUV device
    // until it is restored.
    for (DeviceIndex device : {kCanIndex, kNuvIndex}) {
        if (endpoints_[device].exists && endpoints_[device].present) {
            target = &endpoints_[device];
            break;
        }
    }
    if (target == nullptr) {
        Print("error: no pendant driver is present");
        return;
    }
    if (options_.pty) {
        // The pty takes frames even while the service has it closed, since the slave is held open
        // here. A socket needs an open connection.
        if (::write(target->masterFd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            Print("error: " + target->name + ": the frame could not be written");
        }
        return;
    }
    if (target->connFd < 0) {
        Print("error: " + target->name + " is not open");
        return;
    }
    if (!WriteAll(target->connFd, devproto::Encode(devproto::kFrame, bytes.data(), bytes.size()))) {
        CloseConnection(*target);
    }
}

// On a socket, closing the connection is enough: the listener stays, so the service can reopen at
// once. With no connection open nothing happens and nothing is printed.
void Simulator::Unplug(DeviceIndex device) {
    Endpoint& e = endpoints_[device];
    if (!e.exists || !e.present) {
        Print("error: " + e.name + " is not present");
        return;
    }
    if (options_.pty) {
        // The new pty is behind the entry before the old one hangs up, so
        // the service's reopen finds the device back at once.
        const int oldMaster = e.masterFd;
        const int oldSlave = e.slaveFd;
        // The old descriptors live on in the locals while Make opens new ones. Both pairs are open
        // together, so the new master gets another number and a handler collected for the old one
        // does nothing.
        e.masterFd = -1;
        e.slaveFd = -1;
        std::string error;
        if (!Make(e, error)) {
            Print("error: " + error);
        }
        int master = oldMaster;
        int slave = oldSlave;
        CloseFd(master);
        CloseFd(slave);
        return;
    }
    CloseConnection(e);
}

// The address list and the counters are kept, so a restored CAN device reports the same addresses
// as before.
void Simulator::Remove(DeviceIndex device) {
    Endpoint& e = endpoints_[device];
    if (!e.exists || !e.present) {
        Print("error: " + e.name + " is not present");
        return;
    }
    Unmake(e, true);
}

void Simulator::Restore(DeviceIndex device) {
    Endpoint& e = endpoints_[device];
    if (!e.exists) {
        Print("error: " + e.name + " was left out on the command line");
        return;
    }
    if (e.present) {
        Print("error: " + e.name + " is present");
        return;
    }
    std::string error;
    if (!Make(e, error)) {
        Print("error: " + error);
    }
}

void Simulator::SetAddresses(std::vector<AddressEntry> entries) {
    // The standing answer carries only the count, so swapping two addresses for two others sends
    // nothing. The sizes have to be compared before the move replaces the old list.
    const bool changed = entries.size() != addresses_.size();
    addresses_ = std::move(entries);
    if (changed) {
        PushCount();
    }
}

// Returning silently without a connection loses nothing, because OnAccept calls this again at the
// next open.
void Simulator::PushCount() {
    Endpoint& e = endpoints_[kCanIndex];
    if (!options_.pushCount || options_.pty || e.connFd < 0) {
        return;
    }
    const auto count = static_cast<std::uint32_t>(addresses_.size());
    devproto::Bytes output;
    devproto::PutU32(output, count);
    // This goes out without a request, so it does not add to the counters in asked_.
    if (!WriteAll(e.connFd, devproto::EncodeStandingAnswer(IOCTL_GET_ADDRESS_COUNT, 0, output))) {
        CloseConnection(e);
        return;
    }
    Print("standing address-count " + std::to_string(count));
}

// The totals run from the start of the simulator; closing or removing the device does not reset
// them.
void Simulator::PrintAsked() const {
    Print("asked count=" + std::to_string(asked_.count) + " list=" + std::to_string(asked_.list) +
          " state=" + std::to_string(asked_.state) + " other=" + std::to_string(asked_.other));
}

}  // namespace zel::pendantsim
