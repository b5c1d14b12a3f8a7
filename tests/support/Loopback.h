// TCP on the loopback address, for the peer port of the service.
#pragma once

#include <cstdint>

namespace zel::test {

// A port nobody holds on any address right now, below the ephemeral range and
// never handed out twice in one process; 0 when none was found.
std::uint16_t FreeLoopbackPort();

// A connected socket (close-on-exec) to 127.0.0.1:port, or -1 with errno
// telling why. With noDelay, Nagle's algorithm is off.
int ConnectLoopback(std::uint16_t port, bool noDelay = false);

// A connected socket (close-on-exec) to the loopback address `to` (host
// order, 127.0.0.0/8) and port, sent from the loopback address `from` (0:
// the kernel's choice); -1 with errno telling why.
int ConnectLoopbackFrom(std::uint32_t from, std::uint32_t to, std::uint16_t port);

}  // namespace zel::test
