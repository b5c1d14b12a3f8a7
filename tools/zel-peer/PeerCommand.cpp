#include "tools/zel-peer/PeerCommand.h"

#include <cctype>
#include <cstdlib>

#include "net/PeerProtocol.h"

namespace zel::peer {

namespace {

// A number in decimal or with 0x in hex, within [0, limit].
bool ParseNumber(const std::string& text, unsigned long limit, unsigned long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // More than two characters are needed, so a bare 0x is read as decimal, stops at the x and is
    // refused. Base 10 is given otherwise, so 010 means ten and not octal eight.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // strtoul would accept a sign and turn -1 into a huge value.
    if (text[0] == '-' || text[0] == '+') return false;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, hex ? 16 : 10);
    // Trailing characters are refused. On overflow strtoul returns the largest unsigned long,
    // which is above every limit used in this file.
    if (end == text.c_str() || *end != '\0' || parsed > limit) return false;
    *value = parsed;
    return true;
}

// Hex bytes, two digits each, optionally separated by ':' or '-' or spaces.
bool ParseHex(const std::string& text, std::vector<std::uint8_t>* bytes) {
    // Separators are dropped before the digits are paired, so 103f, 10:3f and 10-3f all give the
    // bytes 0x10 and 0x3F. An odd number of digits is refused, as is text without any.
    std::string digits;
    for (char c : text) {
        if (c == ':' || c == '-' || c == ' ') continue;
        // The cast matters: isxdigit is undefined for the negative values a plain char can have.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    if (digits.empty() || digits.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes->push_back(static_cast<std::uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    }
    return true;
}

// Splits at the last colon, so station:4000 gives host station and port 4000. An empty host and
// port 0 are refused, and the outputs are written only on success.
bool ParseEndpoint(const std::string& text, std::string* host, std::uint16_t* port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    unsigned long value = 0;
    if (!ParseNumber(text.substr(colon + 1), 65535, &value) || value == 0) return false;
    *host = text.substr(0, colon);
    *port = static_cast<std::uint16_t>(value);
    return true;
}

// Takes "--name VALUE" options out of the arguments.
bool TakeOptions(std::vector<std::string>& args, PeerCommand& command, std::string* error) {
    struct Option {
        const char* name;
        unsigned* target;
    };
    // Each row points at the field it fills, so another numeric option needs only a field and a
    // row here.
    const Option options[] = {{"--gap", &command.gapMs},
                              {"--settle", &command.settleMs},
                              {"--wait", &command.waitMs},
                              {"--count", &command.count}};
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Option* option = nullptr;
        for (const Option& o : options) {
            if (args[i] == o.name) option = &o;
        }
        if (option == nullptr) {
            // Help is let through for ParsePeerCommand to find. A lone -- and words with a single
            // dash also pass, as ordinary arguments.
            if (args[i].size() > 2 && args[i].rfind("--", 0) == 0 && args[i] != "--help") {
                *error = "unknown option " + args[i];
                return false;
            }
            rest.push_back(args[i]);
            continue;
        }
        unsigned long value = 0;
        // The limit, one hour in milliseconds, holds for --count too, and keeps the values within
        // the int that the waits in ZelPeer.cpp cast to.
        if (i + 1 >= args.size() || !ParseNumber(args[i + 1], 3600000, &value)) {
            *error = std::string(option->name) + " needs a number";
            return false;
        }
        *option->target = static_cast<unsigned>(value);
        // Steps over the value, which would otherwise be taken for an argument.
        ++i;
    }
    args = rest;
    return true;
}

}  // namespace

std::optional<PeerCommand> ParsePeerCommand(const std::vector<std::string>& given, std::string* error) {
    std::vector<std::string> args = given;
    PeerCommand command;
    if (!TakeOptions(args, command, error)) return std::nullopt;
    // Help wins over a missing endpoint or verb, but a bad option has already failed above.
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") return command;  // Verb::Help
    }
    if (args.size() < 2) {
        *error = "expected HOST:PORT and a command";
        return std::nullopt;
    }
    if (!ParseEndpoint(args[0], &command.host, &command.port)) {
        *error = "not HOST:PORT: " + args[0];
        return std::nullopt;
    }
    const std::string& verb = args[1];
    const std::vector<std::string> operands(args.begin() + 2, args.end());
    unsigned long value = 0;
    if (verb == "key") {
        // A second operand other than release leaves this false, and the operand count then leads
        // to the usage error.
        const bool release = operands.size() == 2 && operands[1] == "release";
        if ((operands.size() != 1 && !release) || !ParseNumber(operands[0], 0xFF, &value)) {
            *error = "usage: key CODE [release], CODE 0..255";
            return std::nullopt;
        }
        command.verb = Verb::Key;
        // The release flag is merged into the code byte: with bit 7 as the flag, key 0x3f release
        // sends 0xBF.
        const auto code = static_cast<std::uint8_t>(value | (release ? kPeerKeyRelease : 0));
        command.segments.push_back({kPeerTypeKey, code});
    } else if (verb == "switch") {
        if (operands.size() != 1 || !ParseNumber(operands[0], 0xFF, &value)) {
            *error = "usage: switch BYTE, BYTE 0..255";
            return std::nullopt;
        }
        command.verb = Verb::Switch;
        command.segments.push_back({kPeerTypeKeySwitch, static_cast<std::uint8_t>(value)});
    } else if (verb == "send") {
        if (operands.empty()) {
            *error = "usage: send HEX...";
            return std::nullopt;
        }
        command.verb = Verb::Send;
        // One segment per operand: send 10 3f makes two segments of one byte, send 103f one
        // segment of two. ParseHex appends, so each operand needs a fresh vector.
        for (const std::string& operand : operands) {
            std::vector<std::uint8_t> segment;
            if (!ParseHex(operand, &segment)) {
                *error = "not hex bytes: " + operand;
                return std::nullopt;
            }
            command.segments.push_back(segment);
        }
    } else if (verb == "listen") {
        if (!operands.empty()) {
            *error = "usage: listen";
            return std::nullopt;
        }
        command.verb = Verb::Listen;
    } else {
        *error = "unknown command " + verb;
        return std::nullopt;
    }
    return command;
}

std::string PeerUsage() {
    return "usage: zel-peer HOST:PORT COMMAND [options]\n"
           "  key CODE [release]   a pendant key press (type 0x10), or its release (bit 7 set)\n"
           "  switch BYTE          a key-switch byte (type 0x03)\n"
           "  send HEX...          raw bytes; each argument is one segment, e.g. send 10 3f\n"
           "  listen               greets with a message the service discards (so it keeps the place),\n"
           "                       then prints every 5-byte message the service sends, as hex\n"
           "options:\n"
           "  --gap MS      send: pause between segments (default 0)\n"
           "  --settle MS   how long to watch for the service closing a new connection (default 100)\n"
           "  --wait MS     after sending, how long to wait for the service to close (default 2000)\n"
           "  --count N     listen: exit after N messages\n"
           "  --version     the version, and exit\n"
           "exit status: 0 done, 1 connection refused, dropped or failed, 2 bad command line\n";
}

}  // namespace zel::peer
