// Bytes a peer sends the service.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "net/PeerProtocol.h"

namespace zel::test {

// A key message (type 0x10, the key code byte) for each code, in order.
inline std::vector<std::uint8_t> PeerKeys(std::initializer_list<int> codes) {
    std::vector<std::uint8_t> bytes;
    for (int code : codes) {
        bytes.push_back(kPeerTypeKey);
        bytes.push_back(static_cast<std::uint8_t>(code));
    }
    return bytes;
}

}  // namespace zel::test
