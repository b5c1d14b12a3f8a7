/*
 * Starts a child with posix_spawnp, wires up its standard streams and tracks it until it is
 * reaped. Start turns each Stream into a spawn file action through Arrange, and gives each output
 * pipe a thread that runs Collect into a string guarded by mutex_. Wait, Stop, Running and the
 * destructor learn of the exit through Poll. Readers are joined only after the child has exited or
 * been killed, since they run until the pipe's write ends are closed.
 */
#include "tests/support/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tests/support/Files.h"

extern char** environ;

namespace zel::test {
namespace {

// "PATH=/bin" gives "PATH"; without a '=' the whole entry is the name.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The ends of a pipe for one standard stream: the child's and ours.
struct PipeEnds {
    int child = -1;
    int ours = -1;
    void Close() {
        if (child >= 0) ::close(child);
        if (ours >= 0) ::close(ours);
        child = ours = -1;
    }
};

// Adds the action that puts the stream on descriptor `target` in the child. For a pipe it also
// fills pipeEnds, which the caller then has to close, even when this returns false.
bool Arrange(posix_spawn_file_actions_t& actions, int target, const Stream& stream, PipeEnds& pipeEnds) {
    const bool input = target == STDIN_FILENO;
    switch (stream.kind) {
        case Stream::Kind::Inherit:
            return true;
        case Stream::Kind::Null:
            return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", input ? O_RDONLY : O_WRONLY, 0) == 0;
        case Stream::Kind::File:
            return posix_spawn_file_actions_addopen(&actions, target, stream.path.c_str(),
                                                    input ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644) == 0;
        case Stream::Kind::Descriptor:
            return posix_spawn_file_actions_adddup2(&actions, stream.fd, target) == 0;
        case Stream::Kind::Pipe: {
            int ends[2];
            // Close-on-exec, so that no other child holds our end open.
            if (::pipe2(ends, O_CLOEXEC) != 0) return false;
            // pipe2 gives the read end first: the child reads its input from ends[0] and writes
            // its output to ends[1].
            pipeEnds.child = input ? ends[0] : ends[1];
            pipeEnds.ours = input ? ends[1] : ends[0];
            return posix_spawn_file_actions_adddup2(&actions, pipeEnds.child, target) == 0;
        }
    }
    return false;
}

}  // namespace

const std::vector<std::string> kServiceManagerVariables = {"NOTIFY_SOCKET", "JOURNAL_STREAM", "INVOCATION_ID"};

// With A=1 and B=2 as our environment, set {"A=3"} and unset {"B"} give just A=3. Dropping the
// replaced names keeps our old value from standing beside the new one.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& set, const std::vector<std::string>& unset) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = NameOf(entry);
        const bool dropped =
            std::find(unset.begin(), unset.end(), name) != unset.end() ||
            std::any_of(set.begin(), set.end(), [&](const std::string& s) { return NameOf(s) == name; });
        if (!dropped) env.push_back(entry);
    }
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

Process::~Process() {
    // Poll comes first so that a child already reaped is neither signalled nor waited for again.
    if (pid_ > 0 && !Poll()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        exited_ = true;
    }
    CloseInput();
    JoinReaders();
}

bool Process::Start(const Launch& launch) {
    if (pid_ > 0 || launch.args.empty()) return false;
    PipeEnds in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    bool ready = Arrange(actions, STDIN_FILENO, launch.input, in) &&
                 Arrange(actions, STDOUT_FILENO, launch.output, out) &&
                 Arrange(actions, STDERR_FILENO, launch.error, err);
    if (ready) {
        std::vector<char*> argv;
        for (const std::string& arg : launch.args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> env = ChildEnvironment(launch.environment, launch.unset);
        std::vector<char*> envp;
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        // A child takes the CPU mask of the thread that starts it: this
        // thread's, narrowed for the start and put back after it.
        cpu_set_t ours;
        const bool pinned = launch.cpus && ::sched_getaffinity(0, sizeof ours, &ours) == 0 &&
                            ::sched_setaffinity(0, sizeof *launch.cpus, &*launch.cpus) == 0;
        ready = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
        if (pinned) ::sched_setaffinity(0, sizeof ours, &ours);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (!ready) {
        pid_ = -1;
        in.Close();
        out.Close();
        err.Close();
        return false;
    }
    for (PipeEnds* ends : {&in, &out, &err}) {
        // Our copies of the child's ends must go: while we held the write end of an output pipe,
        // its reader would never see the end of the stream.
        if (ends->child >= 0) ::close(ends->child);
    }
    exited_ = false;
    status_ = -1;
    input_ = in.ours;
    output_ = launch.output;
    error_ = launch.error;
    if (out.ours >= 0) readers_.emplace_back([this, fd = out.ours] { Collect(fd, stdout_); });
    if (err.ours >= 0) readers_.emplace_back([this, fd = err.ours] { Collect(fd, stderr_); });
    return true;
}

bool Process::Poll() {
    // True also when nothing was started. A reaped child must not reach waitpid again, as its
    // status can be taken only once.
    if (pid_ <= 0 || exited_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exited_ = true;
    // Exit code 3 gives 3; death by SIGTERM (15) gives 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

bool Process::Running() {
    Poll();
    return pid_ > 0 && !exited_;
}

void Process::Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
}

int Process::Wait(std::chrono::milliseconds patience) {
    if (pid_ <= 0) return -1;
    // A time-out leaves the child running and its readers at work; Stop and the destructor are
    // what kill it.
    if (!Eventually([&] { return Poll(); }, patience)) return -1;
    // Its pipes are at their end once it has gone.
    JoinReaders();
    return status_;
}

int Process::Stop(std::chrono::milliseconds patience) {
    if (pid_ <= 0) return -1;
    int status = -1;
    if (Poll()) {
        status = status_;
    } else {
        Signal(SIGTERM);
        status = Wait(patience);
        if (status == -1) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            exited_ = true;
        }
    }
    CloseInput();
    JoinReaders();
    return status;
}

bool Process::Write(const std::string& text) {
    std::size_t done = 0;
    // write may take only part of the text, so `done` advances by what was taken. Without an open
    // input pipe, only an empty text succeeds.
    while (input_ >= 0 && done < text.size()) {
        const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return done == text.size();
}

void Process::CloseInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

void Process::Collect(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Locked for the append but not during the blocking read, so Out and Err can be called
        // while the child runs.
        std::lock_guard lock(mutex_);
        into.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
}

void Process::JoinReaders() {
    for (std::thread& reader : readers_) reader.join();
    readers_.clear();
}

// A stream that is neither a file nor a pipe has nothing collected and gives an empty string.
std::string Process::Written(const Stream& stream, const std::string& collected) const {
    if (stream.kind == Stream::Kind::File) return ReadFile(stream.path);
    std::lock_guard lock(mutex_);
    return collected;
}

std::string Process::Out() const { return Written(output_, stdout_); }
std::string Process::Err() const { return Written(error_, stderr_); }

Finished RunToEnd(const Launch& launch, std::chrono::milliseconds patience) {
    Process process(launch);
    Finished finished;
    // Wait comes before Out and Err so that the readers have finished. After a time-out the output
    // so far is returned and the destructor kills the child.
    finished.status = process.Wait(patience);
    finished.out = process.Out();
    finished.err = process.Err();
    return finished;
}

}  // namespace zel::test
