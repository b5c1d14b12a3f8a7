// A small child process that lets go, on the X server, of the keys and
// buttons the agent still holds when the agent ends without doing so itself
// (SIGKILL, a crash): an X server keeps an XTest client's keys down after the
// client is gone. The agent keeps what is down in memory shared with the
// child (EvdevInput's held mirror); the child waits for the agent's end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace zel::posix {

class XTestGuardian {
public:
    // Forks the guardian; call before any thread is started. Null with *error
    // when it cannot be made (or the build has no XTest).
    static std::unique_ptr<XTestGuardian> Start(std::string* error);
    // A clean end: the guardian goes without touching the server.
    ~XTestGuardian();
    XTestGuardian(const XTestGuardian&) = delete;
    XTestGuardian& operator=(const XTestGuardian&) = delete;

    std::atomic<std::uint64_t>* Mirror() { return mirror_; }

private:
    XTestGuardian(std::atomic<std::uint64_t>* mirror, int pipe, int child);
    std::atomic<std::uint64_t>* mirror_;
    int pipe_;
    int child_;
};

}  // namespace zel::posix
