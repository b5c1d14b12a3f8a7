/*
 * Starts the ping probe as a child process and hands out a handle through which callers wait for
 * it, read its exit code, kill it and let it go. The table of children is guarded by mutex_, while
 * a Child has its own mutex for its status, so Find copies the shared pointer under the first lock
 * and callers go on without it. Statuses are collected in Reap alone. A handle has to be given to
 * CloseProcess, or its entry lasts until the destructor.
 */
#include "platform/posix/PosixProcesses.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/Threads.h"
#include "platform/posix/UniqueFd.h"

namespace zel::posix {

// Shared between the table and calls in progress, so a wait on one thread keeps the child valid
// when another closes the handle. Once reaped is set the pid may belong to another process, so it
// must not be signalled or waited for again.
struct PosixProcesses::Child {
    std::mutex mutex;
    pid_t pid = 0;
    UniqueFd pidFd;  // readable once the child ended; absent on old kernels
    bool reaped = false;
    std::uint32_t exitCode = kStillActive;

    // Collects the child's status when it has ended; with block it waits.
    bool Reap(bool block) {
        std::lock_guard lock(mutex);
        if (reaped) return true;
        int status = 0;
        pid_t got;
        do {
            got = waitpid(pid, &status, block ? 0 : WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got == 0) return false;
        reaped = true;
        if (got < 0) {
            exitCode = 1;  // lost: reaped elsewhere
        } else if (WIFEXITED(status)) {
            exitCode = static_cast<std::uint32_t>(WEXITSTATUS(status));
        } else {
            // The shell's convention keeps a death by signal apart from small exit codes: SIGKILL,
            // 9, gives 137.
            exitCode = 128 + static_cast<std::uint32_t>(WTERMSIG(status));
        }
        return true;
    }
};

namespace {

UniqueFd OpenPidFd(pid_t pid) {
#if defined(SYS_pidfd_open)
    return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    // Without a descriptor WaitForProcess falls back to asking every 5 ms.
    return UniqueFd();
#endif
}

}  // namespace

PosixProcesses::PosixProcesses(std::vector<std::string> pingCandidates) : candidates_(std::move(pingCandidates)) {}

PosixProcesses::~PosixProcesses() {
    for (auto& [value, child] : children_) {
        if (!child->Reap(false)) {
            kill(child->pid, SIGKILL);
            child->Reap(true);
        }
    }
}

std::vector<std::string> PosixProcesses::PingArguments(const Ipv4Address& address) {
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", unsigned{address[0]}, unsigned{address[1]},
                  unsigned{address[2]}, unsigned{address[3]});
    return {"ping", "-c", "1", "-W", "1", dotted};
}

ProcessHandle PosixProcesses::StartPing(const Ipv4Address& address) {
    const std::string* program = nullptr;
    for (const auto& candidate : candidates_) {
        if (!candidate.empty() && candidate.front() == '/' && access(candidate.c_str(), X_OK) == 0) {
            program = &candidate;
            break;
        }
    }
    if (program == nullptr) return ProcessHandle::Null();

    std::vector<std::string> arguments = PingArguments(address);
    std::vector<char*> argv;
    // argv points into the strings of arguments, which must stay unchanged until posix_spawn
    // returns.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    char locale[] = "LC_ALL=C";
    char* envp[] = {locale, nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // File actions run in order, so standard error copies a descriptor 1 that is already
    // /dev/null.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across an exec and blocked ones stay blocked, so both are reset
    // for the child; the flags below make the two sets count.
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program->c_str(), &actions, &attributes, argv.data(), envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return ProcessHandle::Null();

    auto child = std::make_shared<Child>();
    child->pid = pid;
    child->pidFd = OpenPidFd(pid);
    std::lock_guard lock(mutex_);
    return ProcessHandle(children_.Add(std::move(child)));
}

std::shared_ptr<PosixProcesses::Child> PosixProcesses::Find(ProcessHandle process) const {
    std::lock_guard lock(mutex_);
    const auto* found = children_.Find(process.value);
    return found == nullptr ? nullptr : *found;
}

std::uint32_t PosixProcesses::WaitForProcess(ProcessHandle process, std::uint32_t timeoutMs) {
    auto child = Find(process);
    if (!child) return kWaitFailed;
    if (child->Reap(false)) return kWaitObject0;
    if (timeoutMs == kInfinite) return child->Reap(true) ? kWaitObject0 : kWaitFailed;
    if (child->pidFd) {
        pollfd ready{child->pidFd.Get(), POLLIN, 0};
        int polled;
        do {
            // poll takes an int and waits forever on a negative one, so 0x80000000 ms and more are
            // cut to 0x7FFFFFFF.
            polled = poll(&ready, 1, static_cast<int>(std::min<std::uint32_t>(timeoutMs, 0x7FFFFFFF)));
        } while (polled < 0 && errno == EINTR);
        return polled > 0 && child->Reap(false) ? kWaitObject0 : kWaitTimeout;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!child->Reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return kWaitTimeout;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return kWaitObject0;
}

bool PosixProcesses::GetExitCodeProcess(ProcessHandle process, std::uint32_t* exitCode) {
    auto child = Find(process);
    if (!child || exitCode == nullptr) return false;
    // Reap locks the child's mutex itself, so it has to finish before the lock below. A running
    // child gives true with kStillActive.
    child->Reap(false);
    std::lock_guard lock(child->mutex);
    *exitCode = child->exitCode;
    return true;
}

// Killed with SIGKILL; the child stays unreaped until a wait or the close, so
// its pid cannot have gone to another process meanwhile.
bool PosixProcesses::TerminateProcess(ProcessHandle process, std::uint32_t) {
    auto child = Find(process);
    if (!child) return false;
    std::lock_guard lock(child->mutex);
    // The lock keeps another thread from reaping between the test and the kill. The exit code
    // asked for is not used: a child killed here reports 137.
    return child->reaped || kill(child->pid, SIGKILL) == 0 || errno == ESRCH;
}

bool PosixProcesses::CloseProcess(ProcessHandle process) {
    std::shared_ptr<Child> child;
    {
        std::lock_guard lock(mutex_);
        // Taking the entry out first means a second close of the handle fails, and the kill and
        // wait below run without holding up other handles.
        auto taken = children_.Take(process.value);
        if (!taken) return false;
        child = std::move(*taken);
    }
    if (!child->Reap(false)) {
        kill(child->pid, SIGKILL);
        child->Reap(true);
    }
    return true;
}

std::size_t PosixProcesses::OpenHandles() const {
    std::lock_guard lock(mutex_);
    return children_.Size();
}

}  // namespace zel::posix
