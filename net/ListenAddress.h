// Where the peer server listens: every IPv4 address, or the one address of
// "ListenAddress" (REG_DWORD, first number in the high byte, as
// "PeerAddress": 127.0.0.1 is 0x7F000001).
#pragma once

#include <cstdint>

#include "platform/EventLog.h"
#include "platform/Settings.h"
#include "platform/Socket.h"

namespace zel {

struct ListenAddress {
    std::uint32_t address = kInaddrAny;  // host order; kInaddrAny: every address
    // "ListenAddress" is there but cannot be read: the server does not
    // listen at all rather than on every address.
    bool unusable = false;

    friend constexpr bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

inline constexpr const char* kListenAddressValue = "ListenAddress";

// Reads "ListenAddress"; one that is there but unusable is logged as a
// warning that says why.
ListenAddress ReadListenAddress(ISettings& settings, IEventLog& eventLog);

}  // namespace zel
