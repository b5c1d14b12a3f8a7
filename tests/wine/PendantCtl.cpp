// zel-pendant-ctl.exe: plays the pendant for the Wine stage through the test
// drivers' control device (tests/wine/drivers), with zel-pendant-sim's
// commands. Given a command on its command line it carries out that one;
// otherwise it reads commands from standard input, one a line, and prints
// what the service does to the devices as it happens:
//   ready / open NAME / close NAME reads-pending N / read NAME pending N
//   read-cancelled NAME / written XX ... to NAME / state-report ID STATE
//   control NAME CODE answer|hold|fail / control-cancelled NAME CODE
// A test fixture: the drivers it talks to are not for a real machine.
#include "platform/win32/Win32Api.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/AddressEntry.h"
#include "link/PendantFrame.h"
#include "platform/ServiceManager.h"
#include "tests/wine/drivers/PendantTestControl.h"

namespace {

using namespace zel;
using namespace zel::pendanttest;
using Args = std::vector<std::string>;

// The index is the device number sent to the driver and found in its events, so the order here and
// in kDeviceShortNames must match the driver's numbering.
const char* const kDeviceNames[kPendantDeviceCount] = {"LumCanPnP", "NuvRax", "KbFiltrDev"};
const char* const kDeviceShortNames[kPendantDeviceCount] = {"can", "nuv", "filter"};
// The index is the mode number: ControlRuleCommand sends it in a rule and EventText turns it back
// into a word.
const char* const kModeNames[] = {"answer", "hold", "fail"};

// Held for each printed line, because in standard input mode the main thread and the watcher
// thread both print.
std::mutex g_printLock;

// Writes text and newline in one call under the lock, so lines from the two threads do not mix.
// The flush matters when stdout is a pipe or a file: without it the C library would keep lines
// back and a waiting script would see them late.
void Print(const std::string& line) {
    std::lock_guard lock(g_printLock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Always returns false, so that a command can report and fail in one statement. The text goes to
// stdout, in sequence with the other lines.
bool Error(const std::string& text) {
    Print("error: " + text);
    return false;
}

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
    return text;
}

// Holds the one handle to the control device. main opens it before any command runs and before the
// watcher starts; afterwards both threads only use it. It is not closed here, so it lasts until
// the process ends.
class TestDevice {
public:
    bool Open() {
        // Opened without FILE_FLAG_OVERLAPPED, so each request blocks until the driver completes
        // it, and requests from the two threads on this handle run one after the other.
        handle_ = ::CreateFileA(kTestDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
        return handle_ != INVALID_HANDLE_VALUE;
    }
    // One control; false with the system's error printed.
    bool Control(std::uint32_t code, const void* in, std::uint32_t inSize, void* out = nullptr,
                 std::uint32_t outSize = 0, std::uint32_t* returned = nullptr) {
        // With no OVERLAPPED structure, DeviceIoControl needs a place for the byte count even when
        // the caller does not ask for it.
        DWORD bytes = 0;
        if (!::DeviceIoControl(handle_, code, const_cast<void*>(in), inSize, out, outSize, &bytes, nullptr)) {
            return Error("the driver refused the request (error " + std::to_string(::GetLastError()) + ")");
        }
        if (returned != nullptr) *returned = bytes;
        return true;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TestDevice g_device;

// The limit is inclusive. Text that does not parse and a value above the limit both give nullopt,
// so callers have one failure to test.
std::optional<std::uint32_t> Number(const std::string& text, std::uint32_t limit) {
    const std::optional<std::uint32_t> value = ParseControlNumber(text);
    if (!value || *value > limit) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> DeviceNamed(const std::string& name) {
    for (std::uint32_t i = 0; i < kPendantDeviceCount; ++i) {
        if (name == kDeviceShortNames[i] || name == kDeviceNames[i]) return i;
    }
    return std::nullopt;
}

// The whole request is always sent; length tells the driver how many bytes of the frame count. A
// length below kPendantFrameSize makes a short read.
bool Inject(const PendantFrame& frame, std::uint32_t length) {
    const InjectRequest request{kAnyPendant, length, frame, {}};
    return g_device.Control(kIoctlInjectFrame, &request, sizeof request);
}

// key, release, switch, error: one frame with a byte argument.
bool ByteFrame(const Args& args, std::uint16_t id, std::uint8_t orMask, const char* verb) {
    // The mask is applied after the range check: release 5 sends 0x05 | 0x80 = 0x85. A wrong
    // number of arguments takes the same path as a bad number and gives the same message.
    const std::optional<std::uint32_t> value = args.size() == 1 ? Number(args[0], 0xFF) : std::nullopt;
    if (!value) return Error(std::string(verb) + " takes one byte, for example 5 or 0x1f");
    return Inject(MakeFrame(kFrameFromPendant, id, 1, static_cast<std::uint8_t>(*value | orMask)), kPendantFrameSize);
}

long long NowMicroseconds() {
    LARGE_INTEGER now, frequency;
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    // Whole seconds and the remainder are scaled separately, because the full count times 1000000
    // would overflow 64 bits after about eleven days at 10 MHz. At that rate a count of 25000005
    // gives 2 * 1000000 + 500000 = 2500000.
    return now.QuadPart / frequency.QuadPart * 1000000 +
           now.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart;
}

// timed CODE COUNT GAP: COUNT presses and releases of CODE, GAP ms apart,
// each press printed with the performance counter just before it is handed
// to the driver, for the key-to-window latency (the window stamps receipt on
// the same counter).
bool TimedKeys(const Args& args) {
    const char* const usage =
        "timed takes a key code (0 to 127), a count (1 to 10000) and a gap in ms, "
        "for example 63 100 20";
    if (args.size() != 3) return Error(usage);
    // Codes stop at 0x7F because bit 0x80 marks the release of the same key.
    const std::optional<std::uint32_t> code = Number(args[0], 0x7F);
    const std::optional<std::uint32_t> count = Number(args[1], 10000);
    const std::optional<std::uint32_t> gapMs = Number(args[2], 10000);
    if (!code.has_value() || !count.has_value() || !gapMs.has_value() || count.value() == 0) return Error(usage);
    const std::uint32_t presses = count.value();
    // Half the gap follows the press and the rest follows the release, so an odd gap loses
    // nothing: 25 becomes 12 and 13 ms. The requests and printing come on top of it, so the gap is
    // a minimum spacing rather than an exact period.
    const std::uint32_t gap = gapMs.value();
    const auto byte = static_cast<std::uint8_t>(code.value());
    for (std::uint32_t i = 0; i < presses; ++i) {
        // Taken before the frame is handed over but printed after it, so the measured latency
        // includes the driver request and leaves out the time spent writing the line.
        const long long at = NowMicroseconds();
        if (!Inject(MakeFrame(kFrameFromPendant, kFrameIdKey, 1, byte), kPendantFrameSize)) return false;
        Print("timed key " + std::to_string(byte) + " t=" + std::to_string(at));
        ::Sleep(gap / 2);
        if (!Inject(MakeFrame(kFrameFromPendant, kFrameIdKey, 1, static_cast<std::uint8_t>(byte | 0x80)),
                    kPendantFrameSize)) {
            return false;
        }
        ::Sleep(gap - gap / 2);
    }
    return true;
}

// Fills the frame byte by byte from its start, with no check of its fields, so malformed frames
// can be sent too. Bytes not given stay zero, and the length passed on is the number of arguments.
bool RawFrame(const Args& args) {
    PendantFrame frame{};
    auto* bytes = reinterpret_cast<std::uint8_t*>(&frame);
    if (args.empty() || args.size() > kPendantFrameSize) {
        return Error("frame takes 1 to 14 bytes in hex, for example 01 00 00 01 01 05");
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The prefix makes a bare "10" mean 16. The length test refuses "0x10" as well as "100",
        // since each argument is one byte of at most two digits.
        const std::optional<std::uint32_t> value = args[i].size() <= 2 ? Number("0x" + args[i], 0xFF) : std::nullopt;
        if (!value) return Error("frame takes 1 to 14 bytes in hex, for example 01 00 00 01 01 05");
        bytes[i] = static_cast<std::uint8_t>(*value);
    }
    return Inject(frame, static_cast<std::uint32_t>(args.size()));
}

// Shared by unplug, remove and restore, which differ only in the control code; the input is just
// the device number.
bool DeviceCommand(const Args& args, std::uint32_t code, const char* verb) {
    const std::optional<std::uint32_t> device = args.size() == 1 ? DeviceNamed(args[0]) : std::nullopt;
    if (!device) return Error(std::string(verb) + " takes one device: can, nuv or filter");
    return g_device.Control(code, &*device, sizeof *device);
}

// ID:STATE:A.B.C.D
std::optional<AddressEntry> Entry(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
    if (parts.size() != 3) return std::nullopt;
    const std::optional<std::uint32_t> identifier = Number(parts[0], 0xFFFFFFFF);
    const std::optional<std::uint32_t> state = Number(parts[1], 0xFFFFFFFF);
    std::vector<std::string> numbers;
    std::stringstream dotted(parts[2]);
    for (std::string part; std::getline(dotted, part, '.');) numbers.push_back(part);
    // getline yields no empty last part, so "127.0.0.1." would also split into four numbers; the
    // test of the last character refuses it. The count is tested first because back() must not be
    // called on an empty string.
    if (!identifier || !state || numbers.size() != 4 || parts[2].back() == '.') return std::nullopt;
    AddressEntry entry{*identifier, *state, 0, {}};
    for (int i = 0; i < 4; ++i) {
        // Number also takes hex, so the digits are checked first: "0x7f" is refused as part of a
        // dotted address.
        const bool decimal = !numbers[i].empty() && numbers[i].find_first_not_of("0123456789") == std::string::npos;
        const std::optional<std::uint32_t> number = decimal ? Number(numbers[i], 255) : std::nullopt;
        if (!number) return std::nullopt;
        entry.address[i] = static_cast<std::uint8_t>(*number);
    }
    return entry;
}

// Each item is parsed before anything is sent, so one bad item leaves the driver's list as it was.
// With no arguments a list of zero bytes goes out, which empties it.
bool Addresses(const Args& args) {
    std::vector<AddressEntry> entries;
    for (const std::string& item : args) {
        const std::optional<AddressEntry> entry = Entry(item);
        if (!entry) return Error("addresses takes ID:STATE:A.B.C.D items, for example 1:0:127.0.0.1; not " + item);
        entries.push_back(*entry);
    }
    return g_device.Control(kIoctlSetAddresses, entries.data(),
                            static_cast<std::uint32_t>(entries.size() * sizeof(AddressEntry)));
}

// probe VALUE[:BYTES] or probe fail.
bool Probe(const Args& args) {
    ProbeAnswer answer{0, 4, 0};
    if (args.size() == 1 && args[0] == "fail") {
        answer.fail = 1;
    } else {
        const std::size_t colon = args.size() == 1 ? args[0].find(':') : 0;
        // Without a colon, find gives npos and substr takes the whole text. "0x02000000:2" splits
        // into the value 0x02000000 and a length of 2 bytes.
        const std::optional<std::uint32_t> value =
            args.size() == 1 ? Number(args[0].substr(0, colon), 0xFFFFFFFF) : std::nullopt;
        const std::optional<std::uint32_t> bytes =
            colon == std::string::npos ? std::optional<std::uint32_t>(4) : Number(args[0].substr(colon + 1), 16);
        if (!value || !bytes) return Error("probe takes VALUE[:BYTES] or fail, for example 0x02000000:4");
        answer.value = *value;
        answer.bytes = *bytes;
    }
    return g_device.Control(kIoctlSetProbe, &answer, sizeof answer);
}

// control DEVICE CODE answer|hold|fail
bool ControlRuleCommand(const Args& args) {
    const std::optional<std::uint32_t> device = args.size() == 3 ? DeviceNamed(args[0]) : std::nullopt;
    const std::optional<std::uint32_t> code = args.size() == 3 ? Number(args[1], 0xFFFFFFFF) : std::nullopt;
    std::optional<std::uint32_t> mode;
    // The size test in the loop condition keeps args[2] from being read when arguments are
    // missing; mode then stays empty and the usage error follows.
    for (std::uint32_t i = 0; args.size() == 3 && i < std::size(kModeNames); ++i) {
        if (args[2] == kModeNames[i]) mode = i;
    }
    if (!device || !code || !mode) return Error("control takes DEVICE CODE answer|hold|fail");
    const ControlRule rule{*device, *code, *mode};
    return g_device.Control(kIoctlSetControlRule, &rule, sizeof rule);
}

bool State(const Args&) {
    // One request fetches the status of all devices, in the order of kDeviceNames. The array
    // starts zeroed, so an entry the driver left unfilled would print as zeros.
    DeviceStatus status[kPendantDeviceCount]{};
    if (!g_device.Control(kIoctlQueryDevices, nullptr, 0, status, sizeof status)) return false;
    for (std::uint32_t i = 0; i < kPendantDeviceCount; ++i) {
        const DeviceStatus& s = status[i];
        Print("device " + std::string(kDeviceNames[i]) + " present " + std::to_string(s.present) + " open " +
              std::to_string(s.openFiles) + " reads " + std::to_string(s.pendingReads) + " held " +
              std::to_string(s.heldControls) + " queued " + std::to_string(s.queuedFrames));
    }
    return true;
}

// What first and second mean depends on the kind: a count of pending reads, a byte count, a state
// report's identifier and state, or a control code and its mode.
std::string EventText(const DriverEvent& event) {
    // A device number outside the table prints as "?" instead of indexing past its end.
    const std::string name = event.device < kPendantDeviceCount ? kDeviceNames[event.device] : "?";
    switch (event.kind) {
        case kEventOpen:
            return "open " + name;
        case kEventClose:
            return "close " + name + " reads-pending " + std::to_string(event.first);
        case kEventReadStarted:
            return "read " + name + " pending " + std::to_string(event.first);
        case kEventReadCancelled:
            return "read-cancelled " + name;
        case kEventWritten: {
            std::string text = "written";
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&event.frame);
            // Here first is the number of bytes written; the second bound keeps the loop inside
            // the frame whatever the event says.
            for (std::uint32_t i = 0; i < event.first && i < kPendantFrameSize; ++i) {
                char hex[4];
                // A space, two digits and the terminating null fill the four characters exactly.
                std::snprintf(hex, sizeof hex, " %02x", bytes[i]);
                text += hex;
            }
            return text + " to " + name;
        }
        case kEventStateReport:
            return "state-report " + std::to_string(event.first) + " " + std::to_string(event.second);
        case kEventControl:
            return "control " + name + " " + Hex(event.first) + " " +
                   (event.second < std::size(kModeNames) ? kModeNames[event.second] : "?");
        case kEventControlCancelled:
            return "control-cancelled " + name + " " + Hex(event.first);
        default:
            // A kind without a case still shows up, by its number.
            return "event " + std::to_string(event.kind) + " " + name;
    }
}

// Prints the events recorded since the last call.
bool Events(const Args& = {}) {
    // A completely filled buffer means more events may be waiting, so the loop asks again: 70
    // waiting events take two requests, 64 and then 6. In standard input mode the watcher calls
    // this as well, so the "events" command may find little left to print.
    DriverEvent events[64];
    std::uint32_t returned = 0;
    do {
        if (!g_device.Control(kIoctlTakeEvents, nullptr, 0, events, sizeof events, &returned)) return false;
        for (std::uint32_t i = 0; i < returned / sizeof(DriverEvent); ++i) Print(EventText(events[i]));
    } while (returned == sizeof events);
    return true;
}

// run is a plain function pointer, so the lambdas in the table cannot capture anything; commands
// reach the driver through g_device.
struct CommandRow {
    const char* verb;
    bool (*run)(const Args& args);
};

// Searched from top to bottom by Run. "quit" and "help" are not here because Run handles them
// before the search.
const CommandRow kCommands[] = {
    {"key", [](const Args& a) { return ByteFrame(a, kFrameIdKey, 0x00, "key"); }},
    {"release", [](const Args& a) { return ByteFrame(a, kFrameIdKey, 0x80, "release"); }},
    {"switch", [](const Args& a) { return ByteFrame(a, kFrameIdKeySwitch, 0x00, "switch"); }},
    {"error", [](const Args& a) { return ByteFrame(a, kFrameIdError, 0x00, "error"); }},
    {"connected",
     [](const Args& a) {
         if (!a.empty()) return Error("connected takes no arguments");
         return Inject(MakeFrame(kFrameFromPendant, kFrameIdConnected, 1, 0), kPendantFrameSize);
     }},
    {"frame", RawFrame},
    {"timed", TimedKeys},
    {"unplug", [](const Args& a) { return DeviceCommand(a, kIoctlUnplug, "unplug"); }},
    {"remove", [](const Args& a) { return DeviceCommand(a, kIoctlRemove, "remove"); }},
    {"restore", [](const Args& a) { return DeviceCommand(a, kIoctlRestore, "restore"); }},
    {"addresses", Addresses},
    {"probe", Probe},
    {"control", ControlRuleCommand},
    {"state", State},
    {"events", Events},
};

// Written by hand, separately from kCommands, so a command added there needs its lines here too.
constexpr const char kUsage[] = R"(usage: zel-pendant-ctl [COMMAND ARGS...]

Plays the pendant through the ZelService test drivers (LumCanPnP, NuvRax,
KbFiltrDev and their control device ZelPendantTest; tests only, never for a
real machine). With a command it carries out that one; without, it reads
commands from standard input and prints the drivers' events as they happen.

Commands:
  key CODE              key press: frame id 0x100 with data[0] = CODE
  release CODE          key release: frame id 0x100 with data[0] = CODE | 0x80
  switch BYTE           key-switch state: frame id 0x110
  connected             the pendant's connected notice: frame id 0x300
  error BYTE            error report: frame id 0x080
  frame HEX...          any frame: 1 to 14 bytes in hex (fewer make a short read)
  timed CODE COUNT GAP  COUNT presses and releases of CODE, GAP ms apart, each
                        press printed as "timed key CODE t=MICROSECONDS"
  unplug DEVICE         what is pending fails, the device stays (a driver reset)
  remove DEVICE         the device is gone (pending reads fail) until restored
  restore DEVICE        the device is back
  addresses ID:STATE:A.B.C.D ...
                        the CAN driver's address list (no arguments: empty)
  probe VALUE[:BYTES]   the NUV probe's answer (default 0x02000000:4); probe fail
  control DEVICE CODE answer|hold|fail
                        how DEVICE answers control CODE from now on; answer
                        also answers the requests held so far
  state                 each device: present, open handles, pending reads,
                        held controls, queued frames
  events                the events since the last look
  quit                  end (standard input only)
Frames go to the CAN device when it is present, else to the NUV device.
DEVICE is can, nuv or filter (or LumCanPnP, NuvRax, KbFiltrDev). Numbers are
decimal or 0x hex.
)";

// Returns whether the command succeeded. Blank lines and lines starting with # count as success,
// so scripts may hold comments; quit is set only by the "quit" command.
bool Run(const std::string& line, bool& quit) {
    std::istringstream in(line);
    std::string verb;
    if (!(in >> verb) || verb[0] == '#') return true;
    // The braces matter: with parentheses this would declare a function instead of a vector.
    const Args args{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    if (verb == "quit") {
        quit = true;
        return true;
    }
    if (verb == "help") {
        std::fputs(kUsage, stdout);
        return true;
    }
    for (const CommandRow& row : kCommands) {
        if (verb == row.verb) return row.run(args);
    }
    return Error("unknown command " + verb + " (help lists them)");
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before the device is opened, so the help works without the drivers.
    if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!g_device.Open()) {
        std::fprintf(stderr, "zel-pendant-ctl: cannot open %s (error %lu): are the test drivers started?\n",
                     kTestDevicePath, ::GetLastError());
        return 1;
    }
    bool quit = false;
    if (argc > 1) {
        std::string line;
        // The arguments are joined with spaces and parsed like an input line, so both modes share
        // Run. No watcher runs in this mode: events are printed only if the command is "events".
        for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + argv[i];
        return Run(line, quit) ? 0 : 1;
    }
    std::atomic<bool> done{false};
    // Polls for events about every 20 ms while the main thread blocks on standard input. A failed
    // poll prints its error and the loop goes on.
    std::thread watcher([&] {
        while (!done.load()) {
            Events();
            ::Sleep(20);
        }
        // One more pass after done is set, so events recorded since the last poll, such as those
        // from the final command, are still printed.
        Events();
    });
    // Comes after the device is open, so a script can wait for this line before it sends commands.
    Print("ready");
    // quit is tested before getline, so the loop ends at once after "quit" instead of waiting for
    // another line; end of input ends it too. Run's result is ignored, so a failed command does
    // not end the session.
    for (std::string line; !quit && std::getline(std::cin, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Run(line, quit);
    }
    // Must come before the join, or the watcher would never leave its loop. The join in turn must
    // come before main returns, because destroying a running std::thread terminates the program.
    done.store(true);
    watcher.join();
    return 0;
}
