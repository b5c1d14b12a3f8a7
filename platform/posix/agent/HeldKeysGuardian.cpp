#include "platform/posix/agent/HeldKeysGuardian.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/desktop/EvdevInput.h"

namespace zel::posix {
namespace {

constexpr std::size_t kMirrorBytes = EvdevInput::kHeldMirrorWords * sizeof(std::uint64_t);
constexpr char kCleanEnd = 'q';
constexpr int kGuardianPipe = 3;

[[noreturn]] void Guard(const std::atomic<std::uint64_t>* mirror, LetGoOfHeldKeys letGo) {
    char byte = 0;
    ssize_t n;
    do {
        n = ::read(kGuardianPipe, &byte, 1);
    } while (n < 0 && errno == EINTR);
    bool held = false;
    for (std::size_t i = 0; i < EvdevInput::kHeldMirrorWords; ++i) held = held || mirror[i].load() != 0;
    if ((n == 1 && byte == kCleanEnd) || !held) _exit(0);
    _exit(letGo(mirror) ? 0 : 1);
}

}  // namespace

bool HeldInMirror(const std::atomic<std::uint64_t>* mirror, unsigned code) {
    return code < EvdevInput::kHeldMirrorWords * 64 &&
           (mirror[code / 64].load() & (std::uint64_t{1} << (code % 64))) != 0;
}

std::unique_ptr<HeldKeysGuardian> HeldKeysGuardian::Start(LetGoOfHeldKeys letGo, std::string* error) {
    void* shared = ::mmap(nullptr, kMirrorBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        if (error) *error = std::string("cannot share memory with the guardian: ") + std::strerror(errno);
        return nullptr;
    }
    auto* mirror = new (shared) std::atomic<std::uint64_t>[EvdevInput::kHeldMirrorWords]();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        if (error) *error = std::string("cannot make the guardian's pipe: ") + std::strerror(errno);
        ::munmap(shared, kMirrorBytes);
        return nullptr;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // Only the pipe's reading end stays open: the agent's connections
        // end with the agent.
        if (fds[0] != kGuardianPipe) ::dup2(fds[0], kGuardianPipe);
        ::close_range(kGuardianPipe + 1, ~0U, 0);
        for (int fd = 0; fd < kGuardianPipe; ++fd) ::close(fd);
        Guard(mirror, letGo);
    }
    ::close(fds[0]);
    if (child < 0) {
        if (error) *error = std::string("cannot start the guardian: ") + std::strerror(errno);
        ::close(fds[1]);
        ::munmap(shared, kMirrorBytes);
        return nullptr;
    }
    return std::unique_ptr<HeldKeysGuardian>(new HeldKeysGuardian(mirror, fds[1], child));
}

HeldKeysGuardian::HeldKeysGuardian(std::atomic<std::uint64_t>* mirror, int pipe, int child)
    : mirror_(mirror), pipe_(pipe), child_(child) {}

HeldKeysGuardian::~HeldKeysGuardian() {
    [[maybe_unused]] auto wrote = ::write(pipe_, &kCleanEnd, 1);
    ::close(pipe_);
    int status = 0;
    ::waitpid(child_, &status, 0);
    ::munmap(mirror_, kMirrorBytes);
}

}  // namespace zel::posix
