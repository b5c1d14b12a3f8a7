#include "platform/sim/SimSockets.h"

namespace zel::sim {

namespace {
thread_local int t_wsaError = 0;
}

int SimSockets::WSAStartup(std::uint16_t) { kernel_.Record("Sockets.WSAStartup"); return 0; }
int SimSockets::WSACleanup() { kernel_.Record("Sockets.WSACleanup"); return 0; }
int SimSockets::WSAGetLastError() { return t_wsaError; }
void SimSockets::WSASetLastError(int error) { t_wsaError = error; }
SocketHandle SimSockets::socket(int, int, int) {
    kernel_.Record("Sockets.socket");
    t_wsaError = kWsaEnetdown;
    return kInvalidSocket;
}
int SimSockets::bind(SocketHandle, const SockAddrIn&) { t_wsaError = kWsaEnotsock; return kSocketError; }
int SimSockets::listen(SocketHandle, int) { t_wsaError = kWsaEnotsock; return kSocketError; }
SocketHandle SimSockets::accept(SocketHandle, SockAddrIn*) { t_wsaError = kWsaEnotsock; return kInvalidSocket; }
int SimSockets::recv(SocketHandle, void*, int, int) { t_wsaError = kWsaEnotsock; return kSocketError; }
int SimSockets::send(SocketHandle, const void*, int, int) { t_wsaError = kWsaEnotsock; return kSocketError; }
int SimSockets::shutdown(SocketHandle, int) { t_wsaError = kWsaEnotsock; return kSocketError; }
int SimSockets::closesocket(SocketHandle) { t_wsaError = kWsaEnotsock; return kSocketError; }
int SimSockets::IoctlFionread(SocketHandle, std::uint32_t*) { t_wsaError = kWsaEnotsock; return kSocketError; }
int SimSockets::getpeername(SocketHandle, SockAddrIn*) { t_wsaError = kWsaEnotsock; return kSocketError; }
int SimSockets::WSAAsyncSelect(SocketHandle, WindowHandle, MessageId, long) {
    t_wsaError = kWsaEnotsock;
    return kSocketError;
}
WindowClassAtom SimSockets::RegisterWindowClass(const char*) { return 0; }
WindowHandle SimSockets::CreateWindow(WindowClassAtom, const char*) { return WindowHandle::Null(); }
bool SimSockets::DestroyWindow(WindowHandle) { return false; }

}  // namespace zel::sim
