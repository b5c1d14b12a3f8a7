#include "platform/posix/agent/backends/KwinGuardian.h"

#if defined(ZEL_HAVE_WAYLAND) && defined(ZEL_HAVE_KDE_FAKE_INPUT)

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>

#include "fake-input-client.h"
#include "platform/posix/agent/WaylandSession.h"
#include "platform/posix/desktop/EvdevInput.h"

namespace zel::posix {
namespace {

constexpr std::size_t kMirrorBytes = EvdevInput::kHeldMirrorWords * sizeof(std::uint64_t);
constexpr char kCleanEnd = 'q';
constexpr int kGuardianPipe = 3;

bool Held(const std::atomic<std::uint64_t>* mirror, unsigned code) {
    return (mirror[code / 64].load() & (std::uint64_t{1} << (code % 64))) != 0;
}

[[noreturn]] void Guard(const std::atomic<std::uint64_t>* mirror) {
    char byte = 0;
    ssize_t n;
    do {
        n = ::read(kGuardianPipe, &byte, 1);
    } while (n < 0 && errno == EINTR);
    bool held = false;
    for (std::size_t i = 0; i < EvdevInput::kHeldMirrorWords; ++i) held = held || mirror[i].load() != 0;
    if ((n == 1 && byte == kCleanEnd) || !held) _exit(0);
    std::string error;
    auto session = WaylandSession::Connect(&error);
    if (!session) _exit(1);
    auto* fake = static_cast<org_kde_kwin_fake_input*>(session->Bind(&org_kde_kwin_fake_input_interface, 4));
    if (fake == nullptr || org_kde_kwin_fake_input_get_version(fake) < 4) _exit(1);
    org_kde_kwin_fake_input_authenticate(fake, "zelservice", "lets go of the keys a stopped session agent held");
    for (unsigned code = 0; code < EvdevInput::kHeldMirrorWords * 64; ++code) {
        if (!Held(mirror, code)) continue;
        if (code >= BTN_MISC && code < KEY_OK) {
            org_kde_kwin_fake_input_button(fake, code, WL_POINTER_BUTTON_STATE_RELEASED);
        } else {
            org_kde_kwin_fake_input_keyboard_key(fake, code, WL_KEYBOARD_KEY_STATE_RELEASED);
        }
    }
    // KWin has taken them once it answers.
    _exit(session->Roundtrip() ? 0 : 1);
}

}  // namespace

std::unique_ptr<KwinGuardian> KwinGuardian::Start(std::string* error) {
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
        Guard(mirror);
    }
    ::close(fds[0]);
    if (child < 0) {
        if (error) *error = std::string("cannot start the guardian: ") + std::strerror(errno);
        ::close(fds[1]);
        ::munmap(shared, kMirrorBytes);
        return nullptr;
    }
    return std::unique_ptr<KwinGuardian>(new KwinGuardian(mirror, fds[1], child));
}

KwinGuardian::KwinGuardian(std::atomic<std::uint64_t>* mirror, int pipe, int child)
    : mirror_(mirror), pipe_(pipe), child_(child) {}

KwinGuardian::~KwinGuardian() {
    (void)::write(pipe_, &kCleanEnd, 1);
    ::close(pipe_);
    int status = 0;
    ::waitpid(child_, &status, 0);
    ::munmap(mirror_, kMirrorBytes);
}

}  // namespace zel::posix

#endif
