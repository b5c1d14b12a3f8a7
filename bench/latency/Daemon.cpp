#include "bench/latency/Daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/Descriptors.h"
#include "tests/support/Files.h"
#include "tests/support/Settings.h"
#include "tests/support/Wait.h"

namespace zel::bench {
namespace {

// The name is matched at the start of a line, so it must include the colon. For "VmRSS:    1234
// kB" strtoull skips the blanks and stops at the unit, giving 1234. A missing file or field gives
// 0.
std::uint64_t StatusField(const std::string& path, const char* name) {
    std::ifstream in(path);
    std::string line;
    const std::size_t length = std::strlen(name);
    while (std::getline(in, line)) {
        if (line.compare(0, length, name) == 0) return std::strtoull(line.c_str() + length, nullptr, 10);
    }
    return 0;
}

}  // namespace

Daemon::~Daemon() { Stop(); }

bool Daemon::Start(std::string* error) {
    mkdir(options_.workDir.c_str(), 0700);
    const std::string devices = options_.devicesDir.empty() ? options_.workDir + "/devices" : options_.devicesDir;
    mkdir(devices.c_str(), 0700);
    const std::string settings = options_.workDir + "/zelservice.reg";
    const std::string control = options_.workDir + "/control";
    logPath_ = options_.workDir + "/events.log";
    test::WriteFile(settings, test::ParameterSettingsWithPort(static_cast<std::uint32_t>(options_.port)));
    unlink(control.c_str());
    // Removed before the start, so that an earlier run's log is never read as this one's.
    unlink(logPath_.c_str());
    if (!options_.allocationCounter.empty()) unlink(options_.allocationCounter.c_str());

    std::vector<std::string> environment = options_.environment;
    std::string preload = options_.morePreload;
    if (!options_.preload.empty() && !options_.allocationCounter.empty()) {
        preload = options_.preload + (preload.empty() ? "" : " " + preload);
        environment.push_back("ZEL_ALLOC_COUNTER=" + options_.allocationCounter);
    }
    if (!preload.empty()) environment.push_back("LD_PRELOAD=" + preload);
    if (!options_.hopStamps.empty()) environment.push_back("ZEL_HOP_STAMPS=" + options_.hopStamps);
    const std::string input = options_.input.empty() ? "record:" + options_.recordPath : options_.input;
    std::vector<std::string> args = {options_.binary, "--settings", settings, "--devices", devices, "--input",
                                     input,           "--log",      "stderr", "--control", control};
    args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
    if (!process_.Start({.args = args,
                         .input = test::Stream::Inherit(),
                         .error = test::Stream::File(logPath_),
                         .environment = environment,
                         .cpus = options_.cpus})) {
        *error = "the daemon could not be started";
        return false;
    }
    if (!WaitForLog("listening to port", 1, 10000)) {
        *error = "the daemon did not start listening; its log:\n";
        for (const auto& line : LogLines()) *error += "  " + line + "\n";
        Stop();
        return false;
    }
    return true;
}

void Daemon::Stop() { process_.Stop(std::chrono::seconds(5)); }

std::vector<std::string> Daemon::LogLines() const { return test::ReadLines(logPath_); }

std::size_t Daemon::CountLog(const std::string& text) const { return test::CountContaining(LogLines(), text); }

bool Daemon::WaitForLog(const std::string& text, std::size_t count, int timeoutMs) const {
    // The count runs from the start of the log, not from this call. To wait for a new line when
    // CountLog gives 3, pass 4.
    return test::Eventually([&] { return CountLog(text) >= count; }, std::chrono::milliseconds(timeoutMs));
}

// Times and switches are totals so far, so an interval needs the difference of two samples.
// Switches are summed over the threads alive now, and those of an ended thread drop out.
ProcessSample SampleProcess(pid_t pid) {
    ProcessSample sample;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself hold blanks or ')', so the last ')' ends it.
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        // Fields after the name start at 3 (state); utime and stime are 14 and 15.
        unsigned long utime = 0, stime = 0;
        for (int index = 3; fields >> field; ++index) {
            if (index == 14) utime = std::stoul(field);
            if (index == 15) {
                stime = std::stoul(field);
                break;
            }
        }
        // The kernel counts in clock ticks: 250 ticks at 100 per second are 2.5 s.
        sample.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    for (const TaskInfo& task : ListTasks(pid)) {
        const std::string status = base + "/task/" + std::to_string(task.tid) + "/status";
        // The status file of the process gives the switches of its main thread alone, hence the
        // walk over the tasks.
        sample.contextSwitches +=
            StatusField(status, "voluntary_ctxt_switches:") + StatusField(status, "nonvoluntary_ctxt_switches:");
        ++sample.threads;
    }
    sample.rssKb = StatusField(base + "/status", "VmRSS:");
    sample.peakRssKb = StatusField(base + "/status", "VmHWM:");
    sample.descriptors = test::OpenDescriptors(pid);
    return sample;
}

std::uint64_t ReadAllocationCounter(const std::string& path) {
    std::uint64_t value = 0;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // The file holds the raw 64-bit value, and a short read is turned into 0 rather than a
        // partial number.
        if (pread(fd, &value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) value = 0;
        close(fd);
    }
    return value;
}

}  // namespace zel::bench
