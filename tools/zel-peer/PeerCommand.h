// The command line of zel-peer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zel::peer {

enum class Verb { Help, Key, Switch, Send, Listen };

struct PeerCommand {
    Verb verb = Verb::Help;
    std::string host;
    std::uint16_t port = 0;
    // key, switch and send: the segments to send, in order; each goes out
    // in a write of its own.
    std::vector<std::vector<std::uint8_t>> segments;
    unsigned gapMs = 0;       // send: pause between segments
    unsigned settleMs = 100;  // how long a refusal by the service may take to show
    unsigned waitMs = 2000;   // after sending: how long to wait for the service to close
    unsigned count = 0;       // listen: stop after this many messages (0: never)
};

// Parses argv[1..]; on failure returns nothing and says why in *error.
std::optional<PeerCommand> ParsePeerCommand(const std::vector<std::string>& args, std::string* error);
std::string PeerUsage();

}  // namespace zel::peer
