#include "bench/latency/Daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace zel::bench {
namespace {

void WriteSettings(const std::string& path, int port) {
    char value[16];
    std::snprintf(value, sizeof value, "%08x", static_cast<unsigned>(port));
    std::ofstream out(path, std::ios::binary);
    out << "Windows Registry Editor Version 5.00\r\n\r\n"
        << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameter]\r\n"
        << "\"Port\"=dword:" << value << "\r\n";
}

std::uint64_t StatusField(const std::string& path, const char* name) {
    std::ifstream in(path);
    std::string line;
    const std::size_t length = std::strlen(name);
    while (std::getline(in, line)) {
        if (line.compare(0, length, name) == 0) return std::strtoull(line.c_str() + length, nullptr, 10);
    }
    return 0;
}

std::size_t CountEntries(const std::string& dir) {
    std::size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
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
    WriteSettings(settings, options_.port);
    unlink(control.c_str());
    // Removed before the start, so that an earlier run's log is never read as this one's.
    unlink(logPath_.c_str());
    if (!options_.allocationCounter.empty()) unlink(options_.allocationCounter.c_str());

    pid_ = fork();
    if (pid_ == 0) {
        sched_setaffinity(0, sizeof options_.cpus, &options_.cpus);
        const int log = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) dup2(log, STDERR_FILENO);
        if (!options_.preload.empty() && !options_.allocationCounter.empty()) {
            setenv("LD_PRELOAD", options_.preload.c_str(), 1);
            setenv("ZEL_ALLOC_COUNTER", options_.allocationCounter.c_str(), 1);
        }
        if (!options_.hopStamps.empty()) setenv("ZEL_HOP_STAMPS", options_.hopStamps.c_str(), 1);
        const std::string input = options_.input.empty() ? "record:" + options_.recordPath : options_.input;
        execl(options_.binary.c_str(), options_.binary.c_str(), "--settings", settings.c_str(), "--devices",
              devices.c_str(), "--input", input.c_str(), "--log", "stderr", "--control", control.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid_ < 0) {
        *error = "fork failed";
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

void Daemon::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::vector<std::string> Daemon::LogLines() const {
    std::vector<std::string> lines;
    std::ifstream in(logPath_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t Daemon::CountLog(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : LogLines()) n += line.find(text) != std::string::npos;
    return n;
}

bool Daemon::WaitForLog(const std::string& text, std::size_t count, int timeoutMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (CountLog(text) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

ProcessSample SampleProcess(pid_t pid) {
    ProcessSample sample;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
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
        sample.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    for (const TaskInfo& task : ListTasks(pid)) {
        const std::string status = base + "/task/" + std::to_string(task.tid) + "/status";
        sample.contextSwitches +=
            StatusField(status, "voluntary_ctxt_switches:") + StatusField(status, "nonvoluntary_ctxt_switches:");
        ++sample.threads;
    }
    sample.rssKb = StatusField(base + "/status", "VmRSS:");
    sample.peakRssKb = StatusField(base + "/status", "VmHWM:");
    sample.descriptors = CountEntries(base + "/fd");
    return sample;
}

std::uint64_t ReadAllocationCounter(const std::string& path) {
    std::uint64_t value = 0;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (pread(fd, &value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) value = 0;
        close(fd);
    }
    return value;
}

}  // namespace zel::bench
