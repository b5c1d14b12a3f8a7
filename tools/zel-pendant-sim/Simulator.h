// The three simulated drivers in the devices folder: serving the device
// protocol on Unix sockets (or raw frames on ptys), answering the device
// controls, and printing what the service does.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SimOptions.h"
#include "link/AddressEntry.h"
#include "link/PendantFrame.h"
#include "platform/posix/PosixDeviceProtocol.h"

namespace zel::pendantsim {

namespace devproto = zel::posix::devproto;

enum DeviceIndex { kCanIndex = 0, kNuvIndex = 1, kFilterIndex = 2, kDeviceCount = 3 };

class Simulator {
public:
    explicit Simulator(const SimOptions& options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Makes the entries of the devices that exist; false with a message.
    bool Start(std::string& error);
    // Removes every entry.
    void Stop();

    // The descriptors to wait on and what to do when one is ready.
    using ReadyHandler = std::function<void(short revents)>;
    void Collect(std::vector<pollfd>& fds, std::vector<ReadyHandler>& handlers);

    // Commands. Each prints an error line itself when it cannot be done.
    void SendFrame(const devproto::Bytes& bytes);
    void Unplug(DeviceIndex device);
    void Remove(DeviceIndex device);
    void Restore(DeviceIndex device);
    void SetAddresses(std::vector<AddressEntry> entries);
    // Prints how many of each CAN device control the service asked.
    void PrintAsked() const;

    // The device a name stands for: can, nuv, filter or the entry name.
    static bool FindDevice(const std::string& name, DeviceIndex& device);

    static void Print(const std::string& line);

private:
    struct Endpoint {
        std::string name;     // the entry name, e.g. LumCanPnP
        std::string path;     // DIR/name
        bool exists = false;  // named by the options
        bool present = false;
        int listenFd = -1;
        int connFd = -1;
        devproto::Parser parser;
        int masterFd = -1;
        int slaveFd = -1;  // kept open so the pty never hangs up
        devproto::Bytes raw;
    };

    bool Make(Endpoint& e, std::string& error);
    void Unmake(Endpoint& e, bool unlinkEntry);
    void CloseConnection(Endpoint& e);
    void OnAccept(Endpoint& e);
    void OnConnection(Endpoint& e);
    void OnMaster(Endpoint& e);
    void OnMessage(Endpoint& e, DeviceIndex device, const devproto::Message& message);
    devproto::Bytes Answer(DeviceIndex device, const devproto::ControlRequest& request, std::uint32_t& status,
                           std::uint32_t& returned);
    void PrintWritten(const std::uint8_t* frame, std::size_t size);
    // The address count as a standing answer, to the open CAN connection.
    void PushCount();
    static bool WriteAll(int fd, const devproto::Bytes& bytes);

    SimOptions options_;
    Endpoint endpoints_[kDeviceCount];
    std::vector<AddressEntry> addresses_;
    struct Asked {
        std::uint64_t count = 0;
        std::uint64_t list = 0;
        std::uint64_t state = 0;
        std::uint64_t other = 0;
    } asked_;
};

}  // namespace zel::pendantsim
