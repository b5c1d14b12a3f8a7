// The Windows Sockets code for each errno value the socket calls can give,
// so that an event-log entry means the same on Linux as on Windows.
#pragma once

namespace zel::posix {

// WSAEADDRINUSE (10048) for EADDRINUSE, WSAECONNRESET (10054) for ECONNRESET,
// WSAEWOULDBLOCK (10035) for EAGAIN/EWOULDBLOCK, and so on; an errno without
// a counterpart gives WSAEINVAL (10022). 0 gives 0.
int WsaErrorFromErrno(int error);
// The errno value behind a Windows Sockets code this table gives (the first
// of several), or 0 for 0 and for a code it does not give.
int ErrnoFromWsaError(int wsaError);

}  // namespace zel::posix
