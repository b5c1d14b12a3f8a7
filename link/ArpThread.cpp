/*
 * Keeps the driver's view of which addresses answer up to date. Poll, on the driver thread, first
 * obtains the entry count, which sizes the buffer once, and later fetches the list and starts a
 * pass whenever the interval has run out. Run then pings the listed entries one after another and
 * reports contradicted states. The buffer, listedCount and passDevice carry no lock: Poll changes
 * them only while no pass runs.
 */
#include "link/ArpThread.h"

#include <cstring>
#include <new>

#include "common/Params.h"
#include "link/Driver.h"

namespace zel {

namespace {

// What a probe result means for an entry: a report only where the state
// the driver holds is contradicted.
struct ProbeRule {
    std::uint32_t state;
    bool answered;
    std::uint32_t reported;
};

// An entry listed as silent (1) whose ping exits with 0 matches the second row and is reported as
// 0; one listed as answering (0) with the same exit code matches neither row, so nothing is sent.
constexpr ProbeRule kProbeRules[] = {
    {kAddressAnswers, false, kAddressSilent},
    {kAddressSilent, true, kAddressAnswers},
};

}  // namespace

// Counting starts at construction, so the first pass comes a full interval later, not at once.
CZelArpThread::CZelArpThread(Platform& platform) : CZelThread(platform) {
    lastPass = platform.clock.QueryPerformanceCounter();
    counterFrequency = platform.clock.QueryPerformanceFrequency();
    const std::uint32_t interval = ReadParamDword(platform.settings, kPassIntervalParam, kDefaultPassIntervalSeconds);
    passIntervalSeconds = interval == 0 ? kDefaultPassIntervalSeconds : interval;
}

CZelArpThread::~CZelArpThread() {
    RequestStop();
    Stop();  // a pass under way ends at its next look and is waited for before its buffer goes
    delete[] entries;
}

void CZelArpThread::Poll(CDriver& can) {
    const std::int64_t now = platform.clock.QueryPerformanceCounter();
    if (!can.IsOpen()) {
        return;
    }
    if (GetThreadId() == 0 && entries != nullptr) {
        // The interval in counter ticks: 60 s at 10,000,000 ticks per second puts the deadline
        // 600,000,000 ticks after lastPass.
        const std::int64_t deadline = lastPass + static_cast<std::int64_t>(passIntervalSeconds) * counterFrequency;
        if (deadline < now) {
            // Moved on before the fetch, so a failed list request waits a whole interval instead
            // of being repeated on every loop turn.
            lastPass = now;
            // Only a list the driver delivered is probed; a failed request
            // skips this pass.
            if (FetchList(can)) {
                // Must be set before Start, because Run dereferences it first thing.
                passDevice = &can;
                Start(nullptr, 0);
            }
            return;
        }
    }
    if (entryCount != 0) {
        return;
    }
    FetchCount(can);
}

bool CZelArpThread::FetchCount(CDriver& can) {
    std::uint32_t count = 0;
    if (!can.ControlDword(IOCTL_GET_ADDRESS_COUNT, &count) || count == 0) {
        return false;  // asked again on the next turn
    }
    // Refusing leaves entryCount at 0, so the count is asked for again on a later turn. The bound
    // also keeps the size computed in FetchList well within 32 bits.
    if (count > kMaxAddressEntries) {
        return false;
    }
    AddressEntry* buffer = new (std::nothrow) AddressEntry[count + 1]();
    if (buffer == nullptr) {
        return false;
    }
    entries = buffer;
    entryCount = count;
    return true;
}

bool CZelArpThread::FetchList(CDriver& can) {
    const std::uint32_t size = (entryCount + 1) * static_cast<std::uint32_t>(sizeof(AddressEntry));
    std::memset(entries, 0, size);
    listedCount = 0;
    std::uint32_t returned = 0;
    if (!can.ControlOut(IOCTL_GET_ADDRESS_LIST, entries, size, &returned)) {
        return false;
    }
    // Only whole entries count: 40 returned bytes give 2. The buffer has room for one entry more
    // than entryCount, so the result is capped as well.
    const std::uint32_t delivered = returned / static_cast<std::uint32_t>(sizeof(AddressEntry));
    listedCount = delivered < entryCount ? delivered : entryCount;
    return true;
}

std::uint32_t CZelArpThread::Run() {
    CDriver& can = *passDevice;
    for (std::uint32_t i = 0; i < listedCount && !stopRequested.load(); ++i) {
        ProbeEntry(entries[i], can);
    }
    MarkEnded();
    return 0;
}

// On true the process handle is still open and the caller closes it; on false it has already been
// closed here.
bool CZelArpThread::AwaitProbe(ProcessHandle process) {
    while (platform.processes.WaitForProcess(process, kProbeStopCheckMs) == kWaitTimeout) {
        if (stopRequested.load()) {
            platform.processes.TerminateProcess(process, kProbeStoppedExitCode);
            // Termination only asks for the end, so this second wait lets the process finish
            // before its handle is closed.
            platform.processes.WaitForProcess(process, kInfinite);
            platform.processes.CloseProcess(process);
            return false;
        }
    }
    return true;
}

void CZelArpThread::ProbeEntry(const AddressEntry& entry, CDriver& can) {
    const Ipv4Address address = {entry.address[0], entry.address[1], entry.address[2], entry.address[3]};
    // A probe that cannot be started counts as answered.
    std::uint32_t exitCode = 0;
    const ProcessHandle process = platform.processes.StartPing(address);
    if (!(process == ProcessHandle::Null())) {
        if (!AwaitProbe(process)) {
            return;  // stopped: no result, nothing to report
        }
        const bool known = platform.processes.GetExitCodeProcess(process, &exitCode);
        platform.processes.CloseProcess(process);
        if (!known) {
            return;  // no result, nothing to report
        }
    }
    const bool answered = exitCode == 0;
    for (const ProbeRule& rule : kProbeRules) {
        if (rule.state == entry.state && rule.answered == answered) {
            const AddressStateReport report{entry.identifier, rule.reported};
            std::uint32_t output = 0;
            std::uint32_t returned = 0;
            can.Control(IOCTL_SET_ADDRESS_STATE, &report, sizeof report, &output, sizeof output, &returned);
            return;
        }
    }
}

}  // namespace zel
