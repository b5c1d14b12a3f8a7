/*
 * Runs one line of text as a command on the simulator. The line is split at white space, its first
 * word is looked up in a table, and the other words go to that row's function. Each function
 * checks all its arguments before it calls the simulator, so a refused line changes nothing there.
 * Mistakes are printed and the session goes on; only quit gives the caller a different result.
 */
#include "Commands.h"

#include <cstdlib>
#include <iterator>
#include <sstream>
#include <vector>

#include "SimOptions.h"

namespace zel::pendantsim {

namespace {

using Args = std::vector<std::string>;

// Base 0 lets the text choose: 0x1f is hex, 31 decimal, and a leading 0 means octal, so 010 is 8.
// A minus is refused first because strtoull would wrap it to a large number. value may be
// overwritten even when the result is false.
bool ParseNumber(const std::string& text, unsigned long long limit, unsigned long long& value) {
    if (text.empty() || text[0] == '-') {
        return false;
    }
    char* end = nullptr;
    value = std::strtoull(text.c_str(), &end, 0);
    return *end == '\0' && value <= limit;
}

bool ParseByte(const std::string& text, std::uint8_t& value) {
    unsigned long long parsed = 0;
    if (!ParseNumber(text, 0xFF, parsed)) {
        return false;
    }
    value = static_cast<std::uint8_t>(parsed);
    return true;
}

// Copies the frame structure byte for byte, so its layout in memory is what gets sent.
devproto::Bytes Frame(std::uint16_t id, std::uint8_t value) {
    const PendantFrame frame = MakeFrame(kFrameFromPendant, id, 1, value);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&frame);
    return devproto::Bytes(bytes, bytes + sizeof frame);
}

void Error(const std::string& text) { Simulator::Print("error: " + text); }

// Commands that send one frame with a byte argument.
bool ByteFrame(Simulator& sim, const Args& args, std::uint16_t id, std::uint8_t orMask, const char* what) {
    // orMask is set on top of the typed byte: release passes 0x80, so release 5 sends 0x85, the
    // same byte as key 0x85.
    std::uint8_t value = 0;
    if (args.size() != 1 || !ParseByte(args[0], value)) {
        Error(std::string(what) + " takes one byte, for example 5 or 0x1f");
        return false;
    }
    sim.SendFrame(Frame(id, static_cast<std::uint8_t>(value | orMask)));
    return true;
}

// The simulator method comes in as a member pointer, so unplug, remove and restore share one
// argument check.
bool DeviceCommand(Simulator& sim, const Args& args, void (Simulator::*action)(DeviceIndex), const char* verb) {
    DeviceIndex device{};
    if (args.size() != 1 || !Simulator::FindDevice(args[0], device)) {
        Error(std::string(verb) + " takes one device: can, nuv or filter");
        return false;
    }
    (sim.*action)(device);
    return true;
}

// Reads ID:STATE:A.B.C.D. The entry is filled in before the four address numbers are checked, so
// after a false result it may be half set and has to be dropped.
bool ParseEntry(const std::string& text, AddressEntry& entry) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ':')) {
        parts.push_back(part);
    }
    unsigned long long identifier = 0;
    unsigned long long state = 0;
    if (parts.size() != 3 || !ParseNumber(parts[0], 0xFFFFFFFFull, identifier) ||
        !ParseNumber(parts[1], 0xFFFFFFFFull, state)) {
        return false;
    }
    std::vector<std::string> numbers;
    std::stringstream dotted(parts[2]);
    while (std::getline(dotted, part, '.')) {
        numbers.push_back(part);
    }
    // getline yields no empty piece after a final dot, so 1.2.3.4. would also count as four
    // numbers without the second test. Four numbers mean the text is not empty, which back()
    // requires.
    if (numbers.size() != 4 || parts[2].back() == '.') {
        return false;
    }
    entry = AddressEntry{static_cast<std::uint32_t>(identifier), static_cast<std::uint32_t>(state), 0, {}};
    for (int i = 0; i < 4; ++i) {
        unsigned long long number = 0;
        // Digits only, because ParseNumber by itself would also take a hex number such as 0x7f.
        if (numbers[i].empty() || numbers[i].find_first_not_of("0123456789") != std::string::npos ||
            !ParseNumber(numbers[i], 255, number)) {
            return false;
        }
        entry.address[i] = static_cast<std::uint8_t>(number);
    }
    return true;
}

struct CommandRow {
    const char* verb;
    bool (*run)(Simulator& sim, const Args& args);
};

// The verbs RunCommand looks up. The lambdas capture nothing, which is what lets them convert to
// plain function pointers. quit has no row because it has to end the session.
const CommandRow kCommands[] = {
    {"key", [](Simulator& s, const Args& a) { return ByteFrame(s, a, kFrameIdKey, 0x00, "key"); }},
    {"release", [](Simulator& s, const Args& a) { return ByteFrame(s, a, kFrameIdKey, 0x80, "release"); }},
    {"switch", [](Simulator& s, const Args& a) { return ByteFrame(s, a, kFrameIdKeySwitch, 0x00, "switch"); }},
    {"error", [](Simulator& s, const Args& a) { return ByteFrame(s, a, kFrameIdError, 0x00, "error"); }},
    {"connected",
     [](Simulator& s, const Args& a) {
         if (!a.empty()) {
             Error("connected takes no arguments");
             return false;
         }
         s.SendFrame(Frame(kFrameIdConnected, 0));
         return true;
     }},
    {"frame",
     [](Simulator& s, const Args& a) {
         devproto::Bytes bytes;
         for (const std::string& item : a) {
             unsigned long long value = 0;
             char* end = nullptr;
             value = std::strtoull(item.c_str(), &end, 16);
             // One or two hex digits per item: 5 and 05 are the same byte, while 0x5 is refused
             // for its length.
             if (item.empty() || *end != '\0' || value > 0xFF || item.size() > 2) {
                 Error("frame takes 1 to 14 bytes in hex, for example 01 00 00 01 01 05");
                 return false;
             }
             bytes.push_back(static_cast<std::uint8_t>(value));
         }
         // A short frame is passed on as typed, with no padding added here.
         if (bytes.empty() || bytes.size() > kPendantFrameSize) {
             Error("frame takes 1 to 14 bytes in hex, for example 01 00 00 01 01 05");
             return false;
         }
         s.SendFrame(bytes);
         return true;
     }},
    {"unplug", [](Simulator& s, const Args& a) { return DeviceCommand(s, a, &Simulator::Unplug, "unplug"); }},
    {"remove", [](Simulator& s, const Args& a) { return DeviceCommand(s, a, &Simulator::Remove, "remove"); }},
    {"restore", [](Simulator& s, const Args& a) { return DeviceCommand(s, a, &Simulator::Restore, "restore"); }},
    {"addresses",
     [](Simulator& s, const Args& a) {
         // The list is built in full before it is handed over, so one bad item leaves the
         // simulator's addresses alone. Without items an empty list is set.
         std::vector<AddressEntry> entries;
         for (const std::string& item : a) {
             AddressEntry entry{};
             if (!ParseEntry(item, entry)) {
                 Error("addresses takes ID:STATE:A.B.C.D items, for example 1:0:127.0.0.1; not " + item);
                 return false;
             }
             entries.push_back(entry);
         }
         s.SetAddresses(std::move(entries));
         return true;
     }},
    {"asked",
     [](Simulator& s, const Args& a) {
         if (!a.empty()) {
             Error("asked takes no arguments");
             return false;
         }
         s.PrintAsked();
         return true;
     }},
    {"help",
     [](Simulator&, const Args&) {
         std::fputs(UsageText().c_str(), stdout);
         // Flushed at once, so a program reading through a pipe does not wait for the buffer to
         // fill.
         std::fflush(stdout);
         return true;
     }},
};

}  // namespace

CommandResult RunCommand(Simulator& simulator, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    // The # counts only at the start of the first word; later in a line it is an ordinary
    // argument.
    if (!(in >> verb) || verb[0] == '#') {
        return CommandResult::Done;  // blank line or comment
    }
    // Reads on from where the verb ended. With round brackets this line would declare a function
    // instead of a vector.
    Args args{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    if (verb == "quit") {
        return CommandResult::Quit;
    }
    for (const CommandRow& row : kCommands) {
        if (verb == row.verb) {
            // The result is not used: a failing command has already printed its error, and the
            // caller gets Done either way.
            row.run(simulator, args);
            return CommandResult::Done;
        }
    }
    Error("unknown command " + verb + " (help lists them)");
    return CommandResult::Done;
}

}  // namespace zel::pendantsim
