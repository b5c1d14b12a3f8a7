/*
 * Turns the argument list into a SimOptions and supplies the help text. ParseOptions walks the
 * arguments from left to right, each option overwriting a default already in the struct, so a
 * repeated option keeps its last value. The first bad argument ends the walk with false and a
 * message, leaving earlier options applied; main then prints the message with UsageText to stderr
 * and exits with 2. The usage lists --version, but main answers that before ParseOptions runs.
 */
#include "SimOptions.h"

#include <cstdlib>
#include <cstring>

namespace zel::pendantsim {

namespace {

// Accepts a whole string that fits 32 bits and leaves value untouched otherwise, so a default
// survives a failed parse.
bool ParseNumber(const std::string& text, std::uint32_t& value) {
    // strtoull reads nothing from an empty string and leaves end on its terminator, which would
    // pass the check below as a valid 0.
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // Base 0 takes the radix from the text: 0x10 is 16, 10 is 10, and a leading 0 means octal, so
    // 010 is 8.
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    // The first test refuses trailing text such as 12x. The second also covers numbers too long
    // for 64 bits, because strtoull returns its maximum for them, so errno need not be looked at.
    if (*end != '\0' || parsed > 0xFFFFFFFFull) {
        return false;
    }
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, SimOptions& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Fetches the argument after the current option. It captures i by reference and advances
        // it, so the loop does not go on to read the value as an option. On failure it has already
        // set error, and callers just return false.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on after --help, so an unknown option later on the line still fails.
            // The flag also waives the --devices requirement checked at the end.
            options.help = true;
        } else if (arg == "--devices") {
            if (!value(options.devicesDir)) return false;
        } else if (arg == "--no-can") {
            options.can = false;
        } else if (arg == "--no-nuv") {
            options.nuv = false;
        } else if (arg == "--no-filter") {
            options.filter = false;
        } else if (arg == "--pty") {
            options.pty = true;
        } else if (arg == "--while-unfocused") {
            options.whileUnfocused = true;
        } else if (arg == "--no-push") {
            options.pushCount = false;
        } else if (arg == "--nuv-probe") {
            std::string text;
            if (!value(text)) return false;
            // VALUE alone is allowed: find then gives npos, substr(0, npos) is the whole text, and
            // nuvProbeBytes keeps what it had, 4 by default. For 5:8 the value becomes 5 and the
            // byte count 8.
            const std::size_t colon = text.find(':');
            const std::string number = text.substr(0, colon);
            // The value is stored before the byte count is parsed, so 5:x fails with nuvProbeValue
            // already changed. An empty half, as in :4 or 5:, is refused by ParseNumber, and so is
            // a second colon, which ends up in the byte count.
            if (!ParseNumber(number, options.nuvProbeValue) ||
                (colon != std::string::npos && !ParseNumber(text.substr(colon + 1), options.nuvProbeBytes))) {
                error = "--nuv-probe takes VALUE[:BYTES], for example 0x02000000:4";
                return false;
            }
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    // An empty string is the mark of a missing --devices, so an explicitly empty directory is
    // refused here too. This has to wait until the loop is over, since --devices and --help may
    // come in any position.
    if (!options.help && options.devicesDir.empty()) {
        error = "--devices DIR is required";
        return false;
    }
    return true;
}

// Goes to stdout for --help and to stderr after an error message. main adds no line break of its
// own, so the text starts right at the opening parenthesis and ends with a newline.
std::string UsageText() {
    // In a raw string the backslashes of the device paths stand for themselves. A closing
    // parenthesis directly followed by a double quote would end the literal, so the text must not
    // contain that pair. The --nuv-probe default quoted here is typed by hand and has to follow
    // the initial values in SimOptions.
    return R"(usage: zel-pendant-sim --devices DIR [options]

Stands in for the three pendant drivers of ZelService. In DIR it makes the
entries LumCanPnP, NuvRax and KbFiltrDev, which zelservice --devices DIR opens
for the device paths \\.\LumCanPnP, \\.\NuvRax and \\.\KbFiltrDev.

Options:
  --devices DIR         where the device entries are made (required)
  --no-can              no CAN pendant driver (LumCanPnP)
  --no-nuv              no NUV pendant driver (NuvRax)
  --no-filter           no keyboard filter device (KbFiltrDev)
  --nuv-probe V[:N]     the NUV probe answers the 32-bit value V with N bytes
                        returned (default 0x02000000:4; the service accepts the
                        NUV link for N = 5 or V >= 0x02000000)
  --pty                 entries are links to ptys carrying raw 14-byte frames,
                        for a Windows build under Wine without its test
                        drivers (no device controls: no NUV probe, no
                        address list)
  --no-push             the CAN driver does not push its address count: the
                        service asks for it on every turn of its loop while
                        it is 0 (a driver of before standing answers)
  --while-unfocused     keys typed at the terminal are held until its window
                        loses the focus and sent then, so input the service
                        types never lands in the window they come from (the
                        terminal must report focus changes, as xterm, VTE,
                        Konsole and foot do)
  --help                this text
  --version             the version, and exit

Each entry is a Unix socket speaking the device protocol (frames and device
controls), unless --pty is given. The CAN driver pushes its address count to
the service as a standing answer when the service opens it and whenever the
list changes, so that the service need not ask for it (unless --no-push). Frames go to the CAN device when it exists,
else to the NUV device.

Commands, one a line, on standard input:
  key CODE              key press: frame id 0x100 with data[0] = CODE
  release CODE          key release: frame id 0x100 with data[0] = CODE | 0x80
  switch BYTE           key-switch state: frame id 0x110
  connected             the pendant's connected notice: frame id 0x300
  error BYTE            error report: frame id 0x080
  frame HEX...          any frame: 1 to 14 bytes in hex (fewer than 14 make a
                        short read)
  unplug DEVICE         the outstanding read fails and the device is back at
                        once, as after a driver reset
  remove DEVICE         the device is gone until restored
  restore DEVICE        the device is back
  addresses ID:STATE:A.B.C.D ...
                        the CAN driver's address list (no arguments: empty)
  asked                 how many of each CAN device control the service has
                        asked so far (a line "asked ...")
  help                  this text
  quit                  remove the entries and end
DEVICE is can, nuv or filter (or LumCanPnP, NuvRax, KbFiltrDev). Numbers are
decimal or 0x hex.

Typed at a terminal, keys are pendant keys: letters, digits (numeric pad),
space, Enter, Backspace, Escape, cursor keys and F2 to F12 send a press and a
release; ':' reads one command line; Ctrl-C or Ctrl-D ends.

Output, one line per event on standard output:
  ready                         the entries exist
  open DEVICE / close DEVICE    the service opened or closed a device
  written XX XX ... (14 bytes)  a frame the service wrote
  state-report ID STATE         an address state report from the service
  standing address-count N      the address count pushed to the service
  asked count=N list=N state=N other=N
                                the CAN device controls asked, for "asked"
  error: TEXT                   a command that could not be carried out
)";
}

}  // namespace zel::pendantsim
