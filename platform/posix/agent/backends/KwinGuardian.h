// A small child process that lets go, through KWin's fake input, of the keys
// and buttons the agent still holds when the agent ends without doing so
// itself (SIGKILL, a crash): KWin keeps a fake-input client's keys down after
// the client is gone. The agent keeps what is down in memory shared with the
// child (EvdevInput's held mirror); the child waits for the agent's end and
// then connects as the same program, which KWin grants its fake input too.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace zel::posix {

class KwinGuardian {
public:
    // Forks the guardian; call before any thread is started. Null with *error
    // when it cannot be made.
    static std::unique_ptr<KwinGuardian> Start(std::string* error);
    // A clean end: the guardian goes without connecting to KWin.
    ~KwinGuardian();
    KwinGuardian(const KwinGuardian&) = delete;
    KwinGuardian& operator=(const KwinGuardian&) = delete;

    std::atomic<std::uint64_t>* Mirror() { return mirror_; }

private:
    KwinGuardian(std::atomic<std::uint64_t>* mirror, int pipe, int child);
    std::atomic<std::uint64_t>* mirror_;
    int pipe_;
    int child_;
};

}  // namespace zel::posix
