// Child processes for the tests: the daemon and the tools, their standard
// streams on ours, /dev/null, files, pipes or a descriptor of the test's own;
// every wait bounded.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Wait.h"

namespace zel::test {

// Where one of a child's standard streams goes.
struct Stream {
    enum class Kind { Inherit, Null, File, Pipe, Descriptor };
    Kind kind = Kind::Inherit;
    std::string path{};  // File: read for input, created or truncated for output
    int fd = -1;         // Descriptor

    static Stream Inherit() { return {}; }
    static Stream Null() { return {Kind::Null, {}, -1}; }
    static Stream File(std::string path) { return {Kind::File, std::move(path), -1}; }
    // Input: written with Process::Write. Output: collected by a thread and
    // read with Process::Out or Err.
    static Stream Pipe() { return {Kind::Pipe, {}, -1}; }
    // A descriptor of ours, such as a terminal; the caller keeps it.
    static Stream Descriptor(int fd) { return {Kind::Descriptor, {}, fd}; }
};

struct Launch {
    // args[0] is a path, or a name looked up in PATH.
    std::vector<std::string> args{};
    Stream input = Stream::Null();
    Stream output = Stream::Inherit();
    Stream error = Stream::Inherit();
    // NAME=VALUE entries the child gets in place of ours of that name.
    std::vector<std::string> environment{};
    // Names of our variables the child does not get.
    std::vector<std::string> unset{};
    // The CPUs the child may run on; none: those of the starting thread.
    std::optional<cpu_set_t> cpus{};
};

// Our environment without the names in `unset` and the names `set` gives,
// then the entries of `set`.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& set, const std::vector<std::string>& unset);

// The variables that would make a child talk to the real systemd.
extern const std::vector<std::string> kServiceManagerVariables;

class Process {
public:
    Process() = default;
    explicit Process(const Launch& launch) { Start(launch); }
    // A child still running is killed (SIGKILL) and reaped.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // False when the program could not be started (or one is started already).
    bool Start(const Launch& launch);
    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    bool Running();
    void Signal(int signal);

    // Its exit code (128 + the signal for a signal), -1 when it did not end
    // within the patience or never started. Once it has ended, everything it
    // wrote to a pipe is collected.
    int Wait(std::chrono::milliseconds patience = kDefaultPatience);
    // SIGTERM, then Wait; a child that does not end is killed and -1 returned.
    // Closes its input pipe afterwards.
    int Stop(std::chrono::milliseconds patience = kDefaultPatience);

    // To its standard input pipe; false when not all could be written.
    bool Write(const std::string& text);
    void CloseInput();

    // What it wrote to its standard output and error, from the pipe or the file.
    std::string Out() const;
    std::string Err() const;

private:
    bool Poll();
    void Collect(int fd, std::string& into);
    void JoinReaders();
    std::string Written(const Stream& stream, const std::string& collected) const;

    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    int input_ = -1;
    Stream output_;
    Stream error_;
    mutable std::mutex mutex_;
    std::string stdout_;
    std::string stderr_;
    std::vector<std::thread> readers_;
};

// A run to its end: exit code as Process::Wait gives it, and the output.
struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};
Finished RunToEnd(const Launch& launch, std::chrono::milliseconds patience = kDefaultPatience);

}  // namespace zel::test
