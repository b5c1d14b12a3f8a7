// The contract's target on the Win32 platform, run under Wine: real loopback
// peers, the registry under HKEY_LOCAL_MACHINE\SOFTWARE\ZelContract, and the
// CAN device of the Wine stage's test driver (tests/wine/drivers), played
// through its control device. Without that driver loaded the device cases
// are skipped.
#include "platform/win32/Win32Api.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "link/AddressEntry.h"
#include "platform/win32/Win32Clock.h"
#include "platform/win32/Win32Devices.h"
#include "platform/win32/Win32MessageQueue.h"
#include "platform/win32/Win32Processes.h"
#include "platform/win32/Win32Settings.h"
#include "platform/win32/Win32Sockets.h"
#include "platform/win32/Win32Threads.h"
#include "platform/win32/Win32Timers.h"
#include "tests/contract/ContractTarget.h"
#include "tests/wine/drivers/PendantTestControl.h"

namespace zel::contract {
namespace {

namespace pt = pendanttest;

// The far end of a loopback connection. It owns its socket and closes it when destroyed.
class Win32Peer final : public Peer {
public:
    explicit Win32Peer(SOCKET s) : socket_(s) {}
    ~Win32Peer() override { Close(); }
    bool Send(const Bytes& bytes) override {
        // True only if the socket took every byte in one call; a partial send counts as failure,
        // as does a peer already closed.
        return socket_ != INVALID_SOCKET && ::send(socket_, reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
    }
    void Close() override {
        // Close may be called more than once: the handle is reset to INVALID_SOCKET, so the
        // destructor does not close it again after an explicit Close.
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }

private:
    SOCKET socket_;
};

// The CAN device of the test driver, played through \\.\ZelPendantTest.
class TestDriver final : public Driver {
public:
    // Takes over the control handle that AddDevice opened; the destructor closes it.
    explicit TestDriver(HANDLE control) : control_(control) {}
    ~TestDriver() override {
        // The rules and addresses live in the driver, not in this object, so they are put back
        // here for the next case. All of it goes through control_, so the handle is closed last.
        for (const std::uint32_t code : silenced_) Rule(code, pt::kControlAnswer);
        std::uint32_t device = pt::kCanDevice;
        Control(pt::kIoctlRestore, &device, sizeof device);
        Control(pt::kIoctlSetAddresses, nullptr, 0);
        ::CloseHandle(control_);
    }
    std::string Path() const override { return "\\\\.\\LumCanPnP"; }
    void Deliver(const Bytes& bytes) override {
        pt::InjectRequest request{};
        request.device = pt::kCanDevice;
        // A frame longer than the request's field is cut to fit. A shorter one leaves the rest
        // zero, since the request starts zeroed, and length gives the part that counts.
        request.length =
            static_cast<std::uint32_t>(bytes.size() < sizeof request.frame ? bytes.size() : sizeof request.frame);
        std::memcpy(&request.frame, bytes.data(), request.length);
        Control(pt::kIoctlInjectFrame, &request, sizeof request);
    }
    void Answer(std::uint32_t code, const Bytes& output) override {
        // The address count: as many entries as the answer says.
        std::uint32_t count = 0;
        // Only the address count can be set on this driver; another code, or an output that is not
        // four bytes long, is ignored.
        if (code != IOCTL_GET_ADDRESS_COUNT || output.size() != sizeof count) return;
        std::memcpy(&count, output.data(), sizeof count);
        std::vector<AddressEntry> entries(count);
        for (std::uint32_t i = 0; i < count; ++i) entries[i] = AddressEntry{i, kAddressAnswers, 0, {127, 0, 0, 1}};
        Control(pt::kIoctlSetAddresses, entries.data(), static_cast<DWORD>(entries.size() * sizeof(AddressEntry)));
    }
    void Silence(std::uint32_t code) override {
        Rule(code, pt::kControlHold);
        // Remembered so that the destructor can set the code back to kControlAnswer.
        silenced_.push_back(code);
    }
    // Always false: this target does not hand back the frames written to the device.
    bool Written(Bytes&) override { return false; }
    void Remove() override {
        std::uint32_t device = pt::kCanDevice;
        Control(pt::kIoctlRemove, &device, sizeof device);
    }

private:
    void Rule(std::uint32_t code, std::uint32_t mode) {
        pt::ControlRule rule{pt::kCanDevice, code, mode};
        Control(pt::kIoctlSetControlRule, &rule, sizeof rule);
    }
    bool Control(DWORD code, void* in, DWORD inSize) {
        DWORD returned = 0;
        // No output buffer and no OVERLAPPED: the call returns once the driver has completed the
        // request.
        return ::DeviceIoControl(control_, code, in, inSize, nullptr, 0, &returned, nullptr) != FALSE;
    }

    HANDLE control_;
    std::vector<std::uint32_t> silenced_;
};

// The registry key that the target's destructor deletes with everything below it.
constexpr const char* kContractRoot = "SOFTWARE\\ZelContract";

class Win32Target final : public Target {
public:
    Win32Target() {
        WSADATA data;
        // Remembered because WSACleanup may only be called to match a WSAStartup that succeeded.
        started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Win32Target() override {
        ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, kContractRoot);
        ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kContractRoot);
        if (started_) ::WSACleanup();
    }

    Kind Which() const override { return Kind::Win32; }
    IThreads& Threads() override { return threads_; }
    IMessageQueue& Queue() override { return queue_; }
    ITimers& Timers() override { return timers_; }
    IDevices& Devices() override { return devices_; }
    ISockets& Sockets() override { return sockets_; }
    ISettings& Settings() override { return settings_; }
    IProcesses& Processes() override { return processes_; }
    IClock& Clock() override { return clock_; }

    // Asks the socket for the port it is really bound to, which is how a case learns the number
    // when the system picked it. Gives 0 on failure; the port arrives in network byte order and is
    // swapped.
    std::uint16_t PortOf(SocketHandle s) override {
        sockaddr_in address{};
        int size = sizeof address;
        if (::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
        return ntohs(address.sin_port);
    }
    // Connects as a client to a listener on this machine. The call blocks, but the system
    // completes the connection from the listener's backlog, so the code under test need not have
    // accepted it yet.
    std::unique_ptr<Peer> Connect(std::uint16_t port) override {
        const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Null covers both failures, but only a socket that was really created is closed.
        if (s == INVALID_SOCKET || ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (s != INVALID_SOCKET) ::closesocket(s);
            return nullptr;
        }
        return std::make_unique<Win32Peer>(s);
    }
    // The name is ignored, as the test driver has one fixed CAN device. Null means the control
    // device could not be opened, normally because the driver is not loaded.
    std::unique_ptr<Driver> AddDevice(const std::string&) override {
        HANDLE control = ::CreateFileA(pt::kTestDevicePath, GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (control == INVALID_HANDLE_VALUE) return nullptr;
        return std::make_unique<TestDriver>(control);
    }
    // Makes the key hold exactly the given values, creating it if needed. If it cannot be opened,
    // nothing is written.
    void WriteSettings(const std::string& subKey, const std::vector<StoredValue>& values) override {
        HKEY key = nullptr;
        if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr) != ERROR_SUCCESS) {
            return;
        }
        // The values go, the key stays: a key opened before sees the change.
        char name[256];
        DWORD size = sizeof name;
        // The index stays 0 because each deletion moves the remaining values down; counting up
        // would skip every second one.
        while (::RegEnumValueA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
            ::RegDeleteValueA(key, name);
            // The call replaced size with the length of the name found, so the full buffer size is
            // set again before the next one.
            size = sizeof name;
        }
        for (const StoredValue& value : values) {
            // Values are stored either as a DWORD or, for any other type, as a string. The
            // string's size includes its terminating null, as REG_SZ requires: "abc" is written as
            // 4 bytes.
            if (value.type == kRegDword) {
                ::RegSetValueExA(key, value.name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value.dword),
                                 sizeof value.dword);
            } else {
                ::RegSetValueExA(key, value.name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.text.c_str()),
                                 static_cast<DWORD>(value.text.size() + 1));
            }
        }
        ::RegCloseKey(key);
    }
    void Answers(const Ipv4Address&) override {}

private:
    bool started_ = false;
    win32::Win32Threads threads_;
    win32::Win32MessageQueue queue_;
    win32::Win32Timers timers_;
    win32::Win32Devices devices_;
    win32::Win32Sockets sockets_;
    win32::Win32Settings settings_;
    win32::Win32Processes processes_;
    win32::Win32Clock clock_;
};

}  // namespace

// The contract cases reach the platform only through this function and the Target interface; the
// classes above are local to this file.
std::unique_ptr<Target> MakeTarget() { return std::make_unique<Win32Target>(); }

}  // namespace zel::contract
