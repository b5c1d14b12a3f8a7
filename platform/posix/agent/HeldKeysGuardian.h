// A small child process that lets go of the keys and buttons the agent still
// holds when the agent ends without doing so itself (SIGKILL, a crash), for
// display servers that keep a departed client's keys down (an X server's
// XTest, KWin's fake input). The agent keeps what is down in memory shared
// with the child (EvdevInput's held mirror); the child waits for the agent's
// end and then runs its let-go function, which connects anew and releases.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace zel::posix {

// In the child, when the agent ended with keys held: releases them; false
// when it could not (the child's exit status says so).
using LetGoOfHeldKeys = bool (*)(const std::atomic<std::uint64_t>* mirror);

// Whether the mirror holds the evdev code as down.
bool HeldInMirror(const std::atomic<std::uint64_t>* mirror, unsigned code);

class HeldKeysGuardian {
public:
    // Forks the guardian; call before any thread is started. Null with *error
    // when it cannot be made.
    static std::unique_ptr<HeldKeysGuardian> Start(LetGoOfHeldKeys letGo, std::string* error);
    // A clean end: the guardian goes without touching the display server.
    ~HeldKeysGuardian();
    HeldKeysGuardian(const HeldKeysGuardian&) = delete;
    HeldKeysGuardian& operator=(const HeldKeysGuardian&) = delete;

    std::atomic<std::uint64_t>* Mirror() { return mirror_; }

private:
    HeldKeysGuardian(std::atomic<std::uint64_t>* mirror, int pipe, int child);
    std::atomic<std::uint64_t>* mirror_;
    int pipe_;
    int child_;
};

}  // namespace zel::posix
