// The CAN driver's address list: its 16-byte entries and the three controls
// that fetch the list and report state changes.
#pragma once

#include <cstdint>

namespace zel {

struct AddressEntry {
    std::uint32_t identifier;  // handed back unchanged in state reports
    std::uint32_t state;       // 0: answers, 1: does not answer
    std::uint32_t reserved;    // not read by the service
    std::uint8_t address[4];   // IPv4, first dotted number first
};
static_assert(sizeof(AddressEntry) == 16);

inline constexpr std::uint32_t kAddressAnswers = 0;
inline constexpr std::uint32_t kAddressSilent = 1;

// METHOD_BUFFERED, FILE_ANY_ACCESS, device type 0x8000, functions 0x800..0x802.
inline constexpr std::uint32_t IOCTL_GET_ADDRESS_COUNT = 0x80002000;
inline constexpr std::uint32_t IOCTL_GET_ADDRESS_LIST = 0x80002004;
inline constexpr std::uint32_t IOCTL_SET_ADDRESS_STATE = 0x80002008;

// Input of IOCTL_SET_ADDRESS_STATE.
struct AddressStateReport {
    std::uint32_t identifier;
    std::uint32_t state;
};
static_assert(sizeof(AddressStateReport) == 8);

}  // namespace zel
