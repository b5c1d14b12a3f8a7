#include "platform/posix/PosixSocketErrors.h"

#include <cerrno>

#include "platform/Socket.h"

namespace zel::posix {

namespace {

// Several errno values may share one code, as EMFILE and ENFILE do, so the table cannot be read
// backwards.
struct ErrorPair {
    int errnoValue;
    int wsaError;
};

// One table for every call. EPIPE (sending after the connection was shut
// down) is WSAESHUTDOWN; out-of-memory conditions are WSAENOBUFS.
constexpr ErrorPair kErrors[] = {
    {EINTR, kWsaEintr},
    {EBADF, kWsaEbadf},
    {EACCES, kWsaEacces},
    {EPERM, kWsaEacces},
    {EFAULT, kWsaEfault},
    {EINVAL, kWsaEinval},
    {EMFILE, kWsaEmfile},
    {ENFILE, kWsaEmfile},
    {EAGAIN, kWsaEwouldblock},
#if EWOULDBLOCK != EAGAIN
    {EWOULDBLOCK, kWsaEwouldblock},
#endif
    {EINPROGRESS, kWsaEinprogress},
    {EALREADY, 10037},  // WSAEALREADY
    {ENOTSOCK, kWsaEnotsock},
    {EDESTADDRREQ, 10039},  // WSAEDESTADDRREQ
    {EMSGSIZE, kWsaEmsgsize},
    {EPROTOTYPE, 10041},       // WSAEPROTOTYPE
    {ENOPROTOOPT, 10042},      // WSAENOPROTOOPT
    {EPROTONOSUPPORT, 10043},  // WSAEPROTONOSUPPORT
    {ESOCKTNOSUPPORT, 10044},  // WSAESOCKTNOSUPPORT
    {EOPNOTSUPP, 10045},       // WSAEOPNOTSUPP
    {EPFNOSUPPORT, 10046},     // WSAEPFNOSUPPORT
    {EAFNOSUPPORT, kWsaEafnosupport},
    {EADDRINUSE, kWsaEaddrinuse},
    {EADDRNOTAVAIL, kWsaEaddrnotavail},
    {ENETDOWN, kWsaEnetdown},
    {ENETUNREACH, kWsaEnetunreach},
    {ENETRESET, 10052},  // WSAENETRESET
    {ECONNABORTED, kWsaEconnaborted},
    {ECONNRESET, kWsaEconnreset},
    {ENOBUFS, kWsaEnobufs},
    {ENOMEM, kWsaEnobufs},
    {EISCONN, 10056},  // WSAEISCONN
    {ENOTCONN, kWsaEnotconn},
    {ESHUTDOWN, kWsaEshutdown},
    {EPIPE, kWsaEshutdown},
    {ETOOMANYREFS, 10059},  // WSAETOOMANYREFS
    {ETIMEDOUT, kWsaEtimedout},
    {ECONNREFUSED, kWsaEconnrefused},
    {ELOOP, 10062},         // WSAELOOP
    {ENAMETOOLONG, 10063},  // WSAENAMETOOLONG
    {EHOSTDOWN, 10064},     // WSAEHOSTDOWN
    {EHOSTUNREACH, 10065},  // WSAEHOSTUNREACH
};

}  // namespace

int WsaErrorFromErrno(int error) {
    // Handled before the search, since 0 is not in the table and would come out as kWsaEinval.
    if (error == 0) return 0;
    // The first match wins, so a value listed twice would use its upper row.
    for (const ErrorPair& pair : kErrors) {
        if (pair.errnoValue == error) return pair.wsaError;
    }
    return kWsaEinval;
}

int ErrnoFromWsaError(int wsaError) {
    if (wsaError == 0) return 0;
    for (const ErrorPair& pair : kErrors) {
        if (pair.wsaError == wsaError) return pair.errnoValue;
    }
    return 0;
}

}  // namespace zel::posix
