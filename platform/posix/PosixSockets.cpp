#include "platform/posix/PosixSockets.h"

#include "platform/posix/PosixLoop.h"

namespace zel::posix {
namespace {
thread_local int t_wsaError = 0;
}  // namespace

int PosixSockets::WSAStartup(std::uint16_t) {
    std::lock_guard lock(mutex_);
    ++started_;
    return 0;
}

int PosixSockets::WSACleanup() {
    std::lock_guard lock(mutex_);
    if (started_ == 0) {
        t_wsaError = kWsaNotinitialised;
        return kSocketError;
    }
    --started_;
    return 0;
}

int PosixSockets::WSAGetLastError() { return t_wsaError; }
void PosixSockets::WSASetLastError(int error) { t_wsaError = error; }

int PosixSockets::NotASocket() {
    t_wsaError = kWsaEnotsock;
    return kSocketError;
}

SocketHandle PosixSockets::socket(int, int, int) {
    std::lock_guard lock(mutex_);
    t_wsaError = started_ > 0 ? kWsaEnetdown : kWsaNotinitialised;
    return kInvalidSocket;
}

int PosixSockets::bind(SocketHandle, const SockAddrIn&) { return NotASocket(); }
int PosixSockets::listen(SocketHandle, int) { return NotASocket(); }
SocketHandle PosixSockets::accept(SocketHandle, SockAddrIn*) {
    t_wsaError = kWsaEnotsock;
    return kInvalidSocket;
}
int PosixSockets::recv(SocketHandle, void*, int, int) { return NotASocket(); }
int PosixSockets::send(SocketHandle, const void*, int, int) { return NotASocket(); }
int PosixSockets::shutdown(SocketHandle, int) { return NotASocket(); }
int PosixSockets::closesocket(SocketHandle) { return NotASocket(); }
int PosixSockets::IoctlFionread(SocketHandle, std::uint32_t*) { return NotASocket(); }
int PosixSockets::getpeername(SocketHandle, SockAddrIn*) { return NotASocket(); }
int PosixSockets::WSAAsyncSelect(SocketHandle, WindowHandle, MessageId, long) { return NotASocket(); }

WindowClassAtom PosixSockets::RegisterWindowClass(const char* className) {
    if (className == nullptr || *className == '\0') return 0;
    std::lock_guard lock(mutex_);
    auto found = classes_.find(className);
    if (found != classes_.end()) return found->second;
    if (nextAtom_ == 0xFFFF) return 0;
    const WindowClassAtom atom = nextAtom_++;
    classes_.emplace(className, atom);
    return atom;
}

WindowHandle PosixSockets::CreateWindow(WindowClassAtom atom, const char*) {
    std::lock_guard lock(mutex_);
    bool known = false;
    for (const auto& [name, registered] : classes_) known = known || registered == atom;
    if (!known) return WindowHandle::Null();
    const std::uintptr_t value = nextWindow_;
    nextWindow_ += 4;
    windows_.emplace(value, CurrentThreadId());
    return WindowHandle(value);
}

bool PosixSockets::DestroyWindow(WindowHandle window) {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(window.value);
    if (found == windows_.end() || found->second != CurrentThreadId()) return false;  // only its own thread may
    windows_.erase(found);
    return true;
}

}  // namespace zel::posix
