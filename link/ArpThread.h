// The address reachability thread: about once a minute the driver thread's
// Poll fetches the CAN driver's address list and starts a pass, which pings
// every address once and tells the driver which ones changed between
// answering and not answering.
//
// The pass interval is the service parameter "AddressPassInterval" in
// seconds (default 60; 0 counts as the default).
#pragma once

#include <atomic>
#include <cstdint>

#include "link/AddressEntry.h"
#include "link/ZelThread.h"
#include "platform/Platform.h"

namespace zel {

class CDriver;

inline constexpr std::uint32_t kDefaultPassIntervalSeconds = 60;
inline constexpr const char* kPassIntervalParam = "AddressPassInterval";
// The largest list the service takes: 65535 entries, a buffer of 1 MiB. A
// larger count is refused like one whose buffer size overflows.
inline constexpr std::uint32_t kMaxAddressEntries = 0xFFFF;
// How often a pass waiting for its probe looks for a stop.
inline constexpr std::uint32_t kProbeStopCheckMs = 50;
// The exit code of a probe ended by a stop.
inline constexpr std::uint32_t kProbeStoppedExitCode = 1;

class CZelArpThread : public CZelThread {
public:
    explicit CZelArpThread(Platform& platform);
    ~CZelArpThread() override;

    // One pass over the list the driver last delivered; ends the thread. A
    // stop ends it between probes, or ends the running probe.
    std::uint32_t Run() override;
    // Asks a running pass to end soon; at process exit.
    void RequestStop() { stopRequested.store(true); }
    // On every turn of the driver thread's loop: fetches the count once,
    // then the list and starts a pass when one is due, all through the CAN
    // device `can`, which the pass uses too.
    void Poll(CDriver& can);

private:
    friend struct WorkerTestView;

    // Written by Poll only while no pass runs; read by the pass.
    std::uint32_t entryCount = 0;
    AddressEntry* entries = nullptr;  // entryCount + 1 entries, zeroed
    std::uint32_t listedCount = 0;    // entries the last list request delivered
    std::int64_t lastPass = 0;
    std::int64_t counterFrequency = 0;
    std::uint32_t passIntervalSeconds = kDefaultPassIntervalSeconds;
    std::atomic<bool> stopRequested{false};
    // The CAN device of the last Poll; set only while no pass runs.
    CDriver* passDevice = nullptr;

    bool FetchCount(CDriver& can);
    bool FetchList(CDriver& can);
    void ProbeEntry(const AddressEntry& entry, CDriver& can);
    // Waits for the probe to end; false when a stop came first, which ends
    // the probe and reaps it.
    bool AwaitProbe(ProcessHandle process);
};

}  // namespace zel
