// The contract's target on the sim platform: scripted peers, devices and
// settings, on a fresh kernel per case.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/SimPlatform.h"
#include "tests/contract/ContractTarget.h"

namespace zel::contract {
namespace {

using sim::SimControlAnswer;
using sim::SimSockets;

// Runs the contract tests against SimPlatform. A SimTarget owns one platform and hands out
// references to its parts, while SimPeer and SimDriver play the far side, a remote socket and a
// device's driver, by calling into the same platform. Both keep references into it, so they must
// not outlive the target that made them. Scripted state, such as control answers and written
// settings, is set by the test before the code under test asks for it.
class SimPeer final : public Peer {
public:
    SimPeer(SimSockets& sockets, SimSockets::PeerId id) : sockets_(sockets), id_(id) {}
    bool Send(const Bytes& bytes) override { return sockets_.PeerSend(id_, bytes); }
    void Close() override { sockets_.PeerClose(id_); }

private:
    SimSockets& sockets_;
    const SimSockets::PeerId id_;
};

class SimDriver final : public Driver {
public:
    // The name "Dev" becomes the path \\.\Dev, the key for every later call on this device. The
    // body uses path_, because name has been moved from.
    SimDriver(sim::SimDevices& devices, std::string name) : devices_(devices), path_("\\\\.\\" + std::move(name)) {
        devices_.AddDevice(path_);
        // A control the driver does not answer in time, as the platforms
        // with a real driver report it.
        devices_.SetControlHandler(path_, [this](const sim::SimControlCall& call) {
            auto answer = answers_.find(call.code);
            // Returned as a copy and left in the map, so one Answer serves any number of controls
            // with that code.
            if (answer != answers_.end()) return answer->second;
            SimControlAnswer none;
            none.error = kErrorSemTimeout;
            return none;
        });
    }
    std::string Path() const override { return path_; }
    void Deliver(const Bytes& bytes) override { devices_.Deliver(path_, bytes); }
    void Answer(std::uint32_t code, const Bytes& output) override {
        // Replaces an earlier answer for the same code, and passes the output's own length along
        // with it.
        answers_[code] = SimControlAnswer{true, output, static_cast<std::uint32_t>(output.size()), 0};
    }
    // Without an entry the handler falls back to kErrorSemTimeout. Erasing a code that has no
    // answer does nothing.
    void Silence(std::uint32_t code) override { answers_.erase(code); }
    bool Written(Bytes& bytes) override {
        bytes.clear();
        // Joins the separate writes in order, so their boundaries are lost: writes of {1, 2} and
        // {3} come back as {1, 2, 3}.
        for (const Bytes& write : devices_.Written(path_)) bytes.insert(bytes.end(), write.begin(), write.end());
        return true;
    }
    void Remove() override { devices_.RemoveDevice(path_); }

private:
    sim::SimDevices& devices_;
    const std::string path_;
    std::map<std::uint32_t, SimControlAnswer> answers_;  // set before the controls come
};

class SimTarget final : public Target {
public:
    Kind Which() const override { return Kind::Sim; }
    IThreads& Threads() override { return sim_.threads; }
    IMessageQueue& Queue() override { return sim_.queue; }
    ITimers& Timers() override { return sim_.timers; }
    IDevices& Devices() override { return sim_.devices; }
    ISockets& Sockets() override { return sim_.sockets; }
    ISettings& Settings() override { return sim_.settings; }
    IProcesses& Processes() override { return sim_.processes; }
    IClock& Clock() override { return sim_.clock; }

    // A socket without a bound port gives 0, which the socket tests treat as a failure.
    std::uint16_t PortOf(SocketHandle s) override { return sim_.sockets.BoundPort(s).value_or(0); }
    std::unique_ptr<Peer> Connect(std::uint16_t port) override {
        const SimSockets::PeerId id = sim_.sockets.PeerConnect(port);
        // A refused connection becomes a null pointer, so callers test the result before they use
        // the peer.
        if (id == SimSockets::kNoPeer) return nullptr;
        return std::make_unique<SimPeer>(sim_.sockets, id);
    }
    std::unique_ptr<Driver> AddDevice(const std::string& name) override {
        return std::make_unique<SimDriver>(sim_.devices, name);
    }
    // Makes the listed values replace those of the previous call for the same key. If Port and
    // Name were written before and only Port is listed now, Name is deleted. Only names recorded
    // in written_ are removed, so values stored in another way stay.
    void WriteSettings(const std::string& subKey, const std::vector<StoredValue>& values) override {
        for (const std::string& name : written_[subKey]) sim_.settings.DeleteValue(subKey, name);
        // Emptied after the deletions, which still need the old names, and before the new ones are
        // recorded below.
        written_[subKey].clear();
        // Done even when values is empty, so that the key itself can still be opened.
        sim_.settings.CreateKey(subKey);
        for (const StoredValue& value : values) {
            if (value.type == kRegDword) {
                sim_.settings.SetDword(subKey, value.name, value.dword);
            } else {
                // Every type other than kRegDword is stored as a string.
                sim_.settings.SetString(subKey, value.name, value.text);
            }
            written_[subKey].push_back(value.name);
        }
    }
    // Scripts the probe's result: exit code 0 for this address.
    void Answers(const Ipv4Address& address) override { sim_.processes.SetExitCode(address, 0); }
    // Stops the kernel from advancing its time by itself, for tests in which a thread waits in
    // host time.
    void HoldVirtualTime() override { sim_.kernel.SetAutoAdvance(false); }

private:
    sim::SimPlatform sim_;
    std::map<std::string, std::vector<std::string>> written_;  // value names per key
};

}  // namespace

// Each call builds a platform of its own, so a second target in the same case starts with its own
// settings, devices and sockets.
std::unique_ptr<Target> MakeTarget() { return std::make_unique<SimTarget>(); }

}  // namespace zel::contract
