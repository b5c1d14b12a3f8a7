// The agent socket's messages, one per SOCK_SEQPACKET record.
//
// Daemon to agent: the two-byte key messages of service/AgentProtocol.h, and
// the daemon's answer to the agent's hello, two bytes as well:
//   [kWireWelcome, 0]           the agent may type
//   [kWireRefused, reason]      the agent is refused; the connection ends
// Agent to daemon: the hello first, then (only an agent typing through the
// daemon's uinput) the events it types there, eight bytes each:
//   hello   [1][version][backend][n][n bytes of the session id, [A-Za-z0-9_-]]
//   key     [2][value 0/1/2][code lo][code hi][0][0][0]
//   move    [3][0][dx lo][dx hi][dy lo][dy hi][0][0]   (int16 each)
//   button  [4][pressed][code lo][code hi][0][0][0][0]
//   sync    [5][0][0][0][0][0][0][0]
// Anything else, or a message of another length, ends the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zel::posix {

inline constexpr std::uint8_t kAgentWireVersion = 1;
inline constexpr std::size_t kMaxSessionIdLength = 32;
inline constexpr std::size_t kWireEventSize = 8;
inline constexpr std::size_t kMaxAgentMessage = 4 + kMaxSessionIdLength;

inline constexpr std::uint8_t kWireWelcome = 0x40;
inline constexpr std::uint8_t kWireRefused = 0x41;

enum class WireRefusal : std::uint8_t {
    NotAllowed = 1,      // the user is not the one whose session may type
    NoSession = 2,       // the process is in no session on the seat
    SecondAgent = 3,     // the session has an agent already
    BadHello = 4,        // the first message was no valid hello
    Version = 5,         // another version of the messages
    DaemonStopping = 6,  // the daemon is stopping
    NoUinput = 7,        // the daemon cannot open its uinput devices to type for it
};
// "the user may not type here", ...; for the agent's line and the daemon's log.
const char* WireRefusalText(WireRefusal reason);

enum class WireType : std::uint8_t { Hello = 1, Key = 2, Move = 3, Button = 4, Sync = 5 };

struct WireHello {
    std::uint8_t version = kAgentWireVersion;
    std::uint8_t backend = 0;  // an AgentBackendKind
    std::string sessionId;     // XDG_SESSION_ID of the agent's session; may be empty
};

struct WireEvent {
    WireType type = WireType::Sync;
    std::int32_t value = 0;  // key: 0/1/2; button: 0/1
    std::uint16_t code = 0;  // key and button
    std::int16_t dx = 0;
    std::int16_t dy = 0;
};

// Encoders write into out (kMaxAgentMessage bytes at least) and return the length.
std::size_t EncodeHello(const WireHello& hello, std::uint8_t* out);
std::size_t EncodeEvent(const WireEvent& event, std::uint8_t* out);
// Decoders take one whole record; nullopt for anything malformed.
std::optional<WireHello> DecodeHello(const std::uint8_t* bytes, std::size_t size);
std::optional<WireEvent> DecodeEvent(const std::uint8_t* bytes, std::size_t size);

}  // namespace zel::posix
