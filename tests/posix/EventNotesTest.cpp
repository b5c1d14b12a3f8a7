// What the Linux event log adds to an entry: the reason behind the Windows
// number it keeps, the device behind a driver path, what to do; an orderly
// close by the peer as information. The entry's own text stays in front.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/EventLog.h"
#include "platform/posix/service/EventNotes.h"
#include "platform/posix/service/PosixEventLog.h"
#include "resources/EventCatalogue.h"

namespace zel::posix {
namespace {

// One entry handed to NoteEvent and what has to come back. The strings are laid out as ReportEvent
// gets them, the source name first and the entry's own values after it; loggedAs and says are
// compared with the returned note.
struct NoteCase {
    const char* name;
    std::uint16_t type;
    std::uint32_t id;
    std::vector<std::string> strings;
    // Differs from type in one row, the orderly close, which goes in as a warning and has to come
    // out as information.
    std::uint16_t loggedAs;
    std::vector<std::string> says;  // parts of the suffix, in order
};

// Takes the place of real attempts to open the devices. A path without a row, such as
// \\.\KbFiltrDev, gets an empty string from the callback below, and the row with three drivers
// then expects reasons for the other two and nothing for the third.
const std::map<std::string, std::string> kOpenFailures = {
    {"\\\\.\\LumCanPnP", "/run/zelservice/devices/LumCanPnP: No such file or directory"},
    {"\\\\.\\NuvRax", "/run/zelservice/devices/NuvRax: Permission denied"},
};

class EventNotes : public ::testing::TestWithParam<NoteCase> {};

// The lookup of open failures is an argument of NoteEvent, so the reasons come from the table
// above and do not depend on which drivers the test machine has.
TEST_P(EventNotes, AddTheReasonAndTheWayOut) {
    const NoteCase& c = GetParam();
    const EventNote note = NoteEvent(c.type, c.id, c.strings, [](const std::string& path) {
        const auto found = kOpenFailures.find(path);
        return found != kOpenFailures.end() ? found->second : std::string();
    });
    EXPECT_EQ(note.type, c.loggedAs);
    // Each search starts where the last part ended, so the parts must appear in the listed order
    // and cannot overlap. A suffix that gives the advice before the reason fails even though it
    // contains both.
    std::size_t at = 0;
    for (const std::string& part : c.says) {
        const std::size_t found = note.suffix.find(part, at);
        // Has to stop the test here: going on with npos would wrap the position around and make
        // the later searches meaningless.
        ASSERT_NE(found, std::string::npos) << "\"" << part << "\" in: " << note.suffix;
        at = found + part.size();
    }
    // With no parts the loop above checks nothing, so an entry that should gain no note needs its
    // own check that the suffix is empty.
    if (c.says.empty()) {
        EXPECT_EQ(note.suffix, "");
    }
    // An entry is one line of the log, so a line break inside the note would split it in two.
    EXPECT_EQ(note.suffix.find('\n'), std::string::npos);
}

// Listen and socket entries carry a Winsock number, and the note gives the matching Linux text:
// 10048 becomes "Address already in use". The advice depends on the entry as well as the number:
// 10013 when listening on port 80 leads to CAP_NET_BIND_SERVICE, but on Accept to the peer address
// and mask. Read and write entries carry a Windows error in hex, or a text such as "4 of 14 bytes"
// for a short frame. Unknown numbers and missing strings must leave the type as it was and the
// suffix empty.
INSTANTIATE_TEST_SUITE_P(
    Entries, EventNotes,
    ::testing::Values(NoteCase{"PortInUse",
                               kEventlogWarningType,
                               kEventListenError,
                               {"ZelService", "5100", "10048"},
                               kEventlogWarningType,
                               {" (Address already in use)", "another program listens on port 5100", "sport = :5100",
                                "\"Port\""}},
                      NoteCase{"PrivilegedPort",
                               kEventlogWarningType,
                               kEventListenError,
                               {"ZelService", "80", "10013"},
                               kEventlogWarningType,
                               {" (Permission denied)", "CAP_NET_BIND_SERVICE"}},
                      NoteCase{"ListenAddressNotHere",
                               kEventlogWarningType,
                               kEventListenError,
                               {"ZelService", "5100", "10049"},
                               kEventlogWarningType,
                               {"Cannot assign requested address", "\"ListenAddress\""}},
                      NoteCase{"OrderlyCloseIsInformation",
                               kEventlogWarningType,
                               kEventSocketError,
                               {"ZelService", "0", "OnClose"},
                               kEventlogInformationType,
                               {": the peer closed the connection"}},
                      NoteCase{"ResetStaysAWarningWithItsText",
                               kEventlogWarningType,
                               kEventSocketError,
                               {"ZelService", "10054", "OnClose"},
                               kEventlogWarningType,
                               {": Connection reset by peer"}},
                      NoteCase{"RefusedStation",
                               kEventlogWarningType,
                               kEventSocketError,
                               {"ZelService", "10013", "Accept"},
                               kEventlogWarningType,
                               {"outside \"PeerAddress\"/\"PeerMask\""}},
                      NoteCase{"UnknownNumberAddsNothing",
                               kEventlogWarningType,
                               kEventSocketError,
                               {"ZelService", "77777", "OnReceive"},
                               kEventlogWarningType,
                               {}},
                      NoteCase{"DriversNamedWithTheirReasons",
                               kEventlogErrorType,
                               kEventOpenFailed,
                               {"ZelService", "\\\\.\\LumCanPnP, \\\\.\\NuvRax, \\\\.\\KbFiltrDev"},
                               kEventlogErrorType,
                               {" (/run/zelservice/devices/LumCanPnP: No such file or directory; "
                                "/run/zelservice/devices/NuvRax: Permission denied)",
                                "start the pendant's driver", "--devices"}},
                      NoteCase{"ReadErrorNamesTheWindowsError",
                               kEventlogWarningType,
                               kEventReadError,
                               {"ZelService", "0x0000048f"},
                               kEventlogWarningType,
                               {" (ERROR_DEVICE_NOT_CONNECTED: the device is not connected)", "opened again at once"}},
                      NoteCase{"WriteErrorToo",
                               kEventlogWarningType,
                               kEventWriteError,
                               {"ZelService", "0x0000001f"},
                               kEventlogWarningType,
                               {" (ERROR_GEN_FAILURE: the device failed)"}},
                      NoteCase{"ShortFrame",
                               kEventlogWarningType,
                               kEventReadError,
                               {"ZelService", "4 of 14 bytes"},
                               kEventlogWarningType,
                               {": a frame shorter than its kind needs, dropped"}},
                      NoteCase{"UnknownDeviceErrorAddsNothing",
                               kEventlogWarningType,
                               kEventReadError,
                               {"ZelService", "0x12345678"},
                               kEventlogWarningType,
                               {}},
                      NoteCase{"OtherEntriesAsTheyAre",
                               kEventlogInformationType,
                               kEventListening,
                               {"ZelService", "5100"},
                               kEventlogInformationType,
                               {}},
                      NoteCase{"MissingStringsDoNotBreakIt",
                               kEventlogWarningType,
                               kEventListenError,
                               {"ZelService"},
                               kEventlogWarningType,
                               {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the same notes one level up: ReportEvent has to put the suffix behind the entry's text
// and print the note's type in place of the reported one.
TEST(EventNotesLog, TheLineCarriesTheNoteAndItsType) {
    // Non-blocking, because the test still holds the write end when it reads: if the log wrote
    // nothing, a blocking read would hang instead of failing.
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    {
        // The log lives in a block of its own, so it is destroyed before the pipe it writes to is
        // read and closed.
        PosixEventLog log(LogTarget::Stderr, ends[1]);
        log.SetOpenFailures([](const std::string& path) { return path + " entry: No such file or directory"; });
        const EventSource source = log.RegisterEventSource("ZelService");
        const char* closed[] = {"ZelService", "0", "OnClose"};
        // The count must match the array, three strings here and two below, since a plain pointer
        // array does not carry its length.
        EXPECT_TRUE(log.ReportEvent(source, kEventlogWarningType, 0, kEventSocketError, 3, closed));
        const char* failed[] = {"ZelService", "\\\\.\\NuvRax"};
        EXPECT_TRUE(log.ReportEvent(source, kEventlogErrorType, 0, kEventOpenFailed, 2, failed));
    }
    char buffer[2048];
    // Both lines are far shorter than the buffer and already in the pipe, so one read takes them
    // together.
    const ssize_t got = read(ends[0], buffer, sizeof buffer);
    close(ends[0]);
    close(ends[1]);
    // Guards the cast below: a failed read returns -1, which would become a huge length.
    ASSERT_GT(got, 0);
    const std::string out(buffer, static_cast<std::size_t>(got));
    // Compared whole up to the line break. The entry was reported as a warning and prints as
    // information, while its number stays 0x80000005.
    EXPECT_EQ(out.substr(0, out.find('\n')),
              "event 0x80000005 information ZelService: socket error 0 (OnClose): the peer closed the connection");
    // The match must sit right after the first line break, which shows that the first entry took
    // exactly one line and the second starts the next. Text after "tried again" is left unchecked.
    EXPECT_EQ(out.find("event 0xc0000009 error ZelService: failed to open driver \\\\.\\NuvRax (\\\\.\\NuvRax entry: "
                       "No such file or directory); tried again"),
              out.find('\n') + 1)
        << out;
}

}  // namespace
}  // namespace zel::posix
