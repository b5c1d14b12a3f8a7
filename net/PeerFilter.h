// Which station may connect: any, or those whose IPv4 address matches the
// configured one under a mask ("PeerAddress", "PeerMask"). Addresses are in
// host order, the first number in the high byte: 192.168.0.7 is 0xC0A80007.
#pragma once

#include <cstdint>

#include "platform/EventLog.h"
#include "platform/Settings.h"
#include "platform/Socket.h"

namespace zel {

struct PeerFilter {
    bool enabled = false;  // "PeerAddress" present
    std::uint32_t address = 0;
    std::uint32_t mask = 0xFFFFFFFFu;
    // "PeerAddress" is there but cannot be read (another type or size,
    // malformed): no station is admitted rather than every one.
    bool refuseAll = false;

    constexpr bool Admits(std::uint32_t peer) const {
        return !refuseAll && (!enabled || ((peer ^ address) & mask) == 0);
    }
    friend constexpr bool operator==(const PeerFilter&, const PeerFilter&) = default;
};

inline constexpr const char* kPeerAddressValue = "PeerAddress";
inline constexpr const char* kPeerMaskValue = "PeerMask";

// Reads "PeerAddress" and "PeerMask" (REG_DWORD, beside "Port"): without
// "PeerAddress" any station may connect; the mask defaults to 0xFFFFFFFF.
// A "PeerAddress" that is there but unusable refuses every station and
// logs one warning that says why.
PeerFilter ReadPeerFilter(ISettings& settings, IEventLog& eventLog);

// The address of a sockaddr_in (network order bytes) as a host-order number.
constexpr std::uint32_t HostAddressOf(const SockAddrIn& address) {
    const std::uint32_t v = address.address;
    return HostToNet32(v);  // the swap is its own inverse
}

}  // namespace zel
