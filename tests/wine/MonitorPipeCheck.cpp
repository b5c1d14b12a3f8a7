// The Windows monitor pipe under Wine, without the service: four monitors at
// most, the fifth refused; a monitor that does not read is dropped and its
// place freed, while one that reads gets every line in order. Prints "ok" and
// "FAIL" lines; exits 1 on a failure. Run while the service is not running
// (the pipe's name is the service's).
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/MonitorPipe.h"
#include "platform/win32/Win32Monitor.h"

namespace {

using zel::win32::kMonitorPipeName;
using zel::win32::Win32Monitor;

int failures = 0;

void Check(bool good, const std::string& what) {
    std::printf("%s %s\n", good ? "ok" : "FAIL", what.c_str());
    if (!good) ++failures;
}

template <class Condition>
bool WaitFor(Condition condition, int seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

HANDLE Open(DWORD* error = nullptr) {
    HANDLE pipe = ::CreateFileW(kMonitorPipeName, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (error != nullptr) *error = pipe == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
    return pipe;
}

HANDLE OpenWhenListening() {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    WaitFor([&] { return (pipe = Open()) != INVALID_HANDLE_VALUE; });
    return pipe;
}

// Reads a pipe to its end, keeping the text.
struct Reader {
    HANDLE pipe;
    std::mutex mutex;
    std::string text;
    std::atomic<bool> ended{false};
    std::thread thread;

    explicit Reader(HANDLE h) : pipe(h), thread([this] { Run(); }) {}
    ~Reader() {
        thread.join();
        ::CloseHandle(pipe);
    }
    void Run() {
        char buffer[4096];
        DWORD got = 0;
        while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) != FALSE && got > 0) {
            std::lock_guard lock(mutex);
            text.append(buffer, got);
        }
        ended = true;
    }
    std::size_t Lines() {
        std::lock_guard lock(mutex);
        std::size_t count = 0;
        for (char c : text) count += c == '\n';
        return count;
    }
};

// Every line after the greeting: a time stamp, then "line N" in order.
bool InOrder(const std::string& text, int count, std::string& why) {
    if (text.rfind("monitor\n", 0) != 0) {
        why = "no greeting";
        return false;
    }
    std::size_t at = 8;
    for (int n = 0; n < count; ++n) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            why = "ends before line " + std::to_string(n);
            return false;
        }
        const std::string line = text.substr(at, end - at);
        unsigned h, m, s, us;
        char rest[300] = {};
        if (std::sscanf(line.c_str(), "%2u:%2u:%2u.%6u %299[^\n]", &h, &m, &s, &us, rest) != 5 || line[15] != ' ' ||
            std::string(rest).rfind("line " + std::to_string(n) + " ", 0) != 0) {
            why = "line " + std::to_string(n) + " is \"" + line.substr(0, 60) + "\"";
            return false;
        }
        at = end + 1;
    }
    return true;
}

}  // namespace

int main() {
    Win32Monitor monitor;
    Check(!monitor.Active(), "before any client the monitor is not active");
    Check(monitor.Start(), "the pipe server started");

    HANDLE first = OpenWhenListening();
    Check(first != INVALID_HANDLE_VALUE, "a client opened the monitor pipe");
    std::vector<HANDLE> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(OpenWhenListening());
    Check(WaitFor([&] { return monitor.Attached() == 4; }), "four monitors attached");
    DWORD error = 0;
    HANDLE fifth = Open(&error);
    Check(fifth == INVALID_HANDLE_VALUE && error == ERROR_PIPE_BUSY,
          "the fifth client is refused with ERROR_PIPE_BUSY (error " + std::to_string(error) + ")");
    if (fifth != INVALID_HANDLE_VALUE) ::CloseHandle(fifth);

    // Rounds of lines the reading monitor takes as they come; the three that
    // do not read outgrow the backlog bound and are dropped.
    const std::string padding(200, 'x');
    const int kLines = 2400;  // about 500 KiB, beyond the bound and the pipe's buffer
    {
        Reader reader(first);
        bool keptUp = true;
        for (int n = 0; n < kLines && keptUp; n += 100) {
            for (int i = n; i < n + 100; ++i) monitor.Publish("line " + std::to_string(i) + " " + padding);
            keptUp = WaitFor([&] { return reader.Lines() >= static_cast<std::size_t>(n + 101); });
        }
        Check(keptUp, "the reading monitor kept up with every round");
        Check(WaitFor([&] { return monitor.Attached() == 1; }),
              "the three monitors that do not read were dropped (" + std::to_string(monitor.Attached()) + " attached)");

        // A dropped monitor reads what reached its pipe, then the end.
        Reader dropped(idle[0]);
        Check(WaitFor([&] { return dropped.ended.load(); }), "a dropped monitor's pipe ends");
        for (std::size_t i = 1; i < idle.size(); ++i) ::CloseHandle(idle[i]);

        HANDLE again = OpenWhenListening();
        Check(again != INVALID_HANDLE_VALUE && WaitFor([&] { return monitor.Attached() == 2; }),
              "a dropped monitor's place is free for a new one");
        if (again != INVALID_HANDLE_VALUE) ::CloseHandle(again);

        monitor.Stop();
        Check(!monitor.Active(), "after the stop the monitor is not active");
        Check(WaitFor([&] { return reader.ended.load(); }), "the stop ends the reading monitor's pipe");
        std::string why;
        std::lock_guard lock(reader.mutex);
        Check(InOrder(reader.text, kLines, why),
              "the reading monitor got the greeting and all " + std::to_string(kLines) + " lines in order " + why);
    }
    std::printf("%s\n", failures == 0 ? "monitor pipe checks passed" : "monitor pipe checks FAILED");
    return failures == 0 ? 0 : 1;
}
