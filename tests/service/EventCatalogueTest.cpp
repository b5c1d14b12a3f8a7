#include "resources/EventCatalogue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace zel {
namespace {

struct Expected {
    std::uint32_t id;
    EventSeverity severity;
    const char* text;
};

// The seventeen specified entries and the service's own additions (the input
// agent, storms, unusable settings, the listen address), as the event viewer
// is to show them.
const Expected kExpected[] = {
    {0x00000001, EventSeverity::Success, "%1: started %2\r\n"},
    {0x00000002, EventSeverity::Success, "%1: terminated\r\n"},
    {0x00000007, EventSeverity::Success, "%1: driver opened\r\n"},
    {0x00000008, EventSeverity::Success, "%1: driver closed\r\n"},
    {0x40000003, EventSeverity::Informational, "%1: connected to %2\r\n"},
    {0x40000004, EventSeverity::Informational, "%1: listening to port %2\r\n"},
    {0x4000000E, EventSeverity::Informational, "%1: watchdog o.k.\r\n"},
    {0x40000010, EventSeverity::Informational, "%1: ZEL init\r\n"},
    {0x40000011, EventSeverity::Informational, "%1: ZEL connected\r\n"},
    {0x40000012, EventSeverity::Informational, "%1: input agent started in session %2\r\n"},
    {0x40000014, EventSeverity::Informational, "%1: session agent connected: %2\r\n"},
    {0x40000015, EventSeverity::Informational, "%1: session agent disconnected: %2\r\n"},
    {0x80000005, EventSeverity::Warning, "%1: socket error %2 (%3)\r\n"},
    {0x80000013, EventSeverity::Warning, "%1: input agent ended with %2\r\n"},
    {0xC0000006, EventSeverity::Error, "%1: error %3 listening to port %2\r\n"},
    {0xC0000009, EventSeverity::Error, "%1: failed to open driver %2\r\n"},
    {0xC000000A, EventSeverity::Error, "%1: watchdog error\r\n"},
    {0xC000000B, EventSeverity::Error, "%1: CAN error %2\r\n"},
    {0xC000000C, EventSeverity::Error, "%1: read error %2\r\n"},
    {0xC000000D, EventSeverity::Error, "%1: write error %2\r\n"},
    {0xC000000F, EventSeverity::Error, "%1: safety violation\r\n"},
    {0x80000020, EventSeverity::Warning, "%1: %2 more of event %3 not logged\r\n"},
    {0x80000021, EventSeverity::Warning, "%1: setting %2 unusable: %3\r\n"},
    {0x80000023, EventSeverity::Warning,
     "%1: no session agent is connected and InputAgent is 1: keys are dropped until one connects (%2)\r\n"},
    {0x80000022, EventSeverity::Warning,
     "%1: no local interface holds the listen address %2; listening is retried\r\n"},
    {0x80000030, EventSeverity::Warning, "%1: peer %2 dropped: %3; the port takes the next station\r\n"},
};

// Equal sizes and a hit for every expected id, which are all different, together rule out surplus
// entries.
TEST(EventCatalogue, HoldsExactlyTheSpecifiedEntriesAndTheAdditions) {
    ASSERT_EQ(EventCatalogue().size(), std::size(kExpected));
    for (const Expected& e : kExpected) {
        const EventEntry* entry = FindEvent(e.id);
        ASSERT_NE(entry, nullptr) << std::hex << e.id;
        EXPECT_STREQ(entry->text, e.text);
        // The severity is in the top two bits: 0xC0000006 >> 30 is 3, an error, and 0x80000005
        // gives 2, a warning.
        EXPECT_EQ(SeverityOf(e.id), e.severity) << std::hex << e.id;
        EXPECT_EQ((e.id >> 16) & 0xFFF, 0u) << "facility 0";
    }
    EXPECT_EQ(FindEvent(0x00000003), nullptr) << "the low 16 bits alone are not an id";
}

TEST(EventCatalogue, NamedConstantsMatchTheirIds) {
    const std::map<std::string, std::uint32_t> named = {
        {"kEventStarted", kEventStarted},
        {"kEventTerminated", kEventTerminated},
        {"kEventDriverOpened", kEventDriverOpened},
        {"kEventDriverClosed", kEventDriverClosed},
        {"kEventConnectedTo", kEventConnectedTo},
        {"kEventListening", kEventListening},
        {"kEventWatchdogOk", kEventWatchdogOk},
        {"kEventZelInit", kEventZelInit},
        {"kEventZelConnected", kEventZelConnected},
        {"kEventSocketError", kEventSocketError},
        {"kEventListenError", kEventListenError},
        {"kEventOpenFailed", kEventOpenFailed},
        {"kEventWatchdogError", kEventWatchdogError},
        {"kEventCanError", kEventCanError},
        {"kEventReadError", kEventReadError},
        {"kEventWriteError", kEventWriteError},
        {"kEventSafetyViolation", kEventSafetyViolation},
        {"kEventNotLogged", kEventNotLogged},
        {"kEventSettingUnusable", kEventSettingUnusable},
        {"kEventListenAddressMissing", kEventListenAddressMissing},
        {"kEventPeerDropped", kEventPeerDropped},
        {"kEventAgentStarted", kEventAgentStarted},
        {"kEventAgentEnded", kEventAgentEnded},
        {"kEventSessionAgentJoined", kEventSessionAgentJoined},
        {"kEventSessionAgentLeft", kEventSessionAgentLeft},
        {"kEventAgentKeysDropped", kEventAgentKeysDropped},
    };
    EXPECT_EQ(kEventListening, 0x40000004u);
    EXPECT_EQ(kEventListenError, 0xC0000006u);
    for (const EventEntry& entry : EventCatalogue()) {
        ASSERT_EQ(named.count(entry.name), 1u) << entry.name;
        EXPECT_EQ(named.at(entry.name), entry.id) << entry.name;
    }
}

struct RenderCase {
    std::uint32_t id;
    std::vector<const char*> strings;
    const char* rendered;
};

TEST(EventCatalogue, RenderingSubstitutesTheStringsAndDropsTheLineEnd) {
    // The listen error text has %3 before %2, so 10048, the third string, comes first. A
    // placeholder without a string stays visible, as %3 does for the socket error with two
    // strings. An id outside the catalogue renders as its eight hex digits and the strings,
    // separated by spaces.
    const RenderCase cases[] = {
        {kEventTerminated, {"ZelService"}, "ZelService: terminated"},
        {kEventListening, {"ZelService", "5100"}, "ZelService: listening to port 5100"},
        {kEventListenError, {"ZelService", "5100", "10048"}, "ZelService: error 10048 listening to port 5100"},
        {kEventSocketError, {"ZelService", "10054", "OnReceive"}, "ZelService: socket error 10054 (OnReceive)"},
        {kEventSocketError, {"ZelService", "10054"}, "ZelService: socket error 10054 (%3)"},
        {kEventStarted, {}, "%1: started %2"},
        {0x1234, {"ZelService", "x"}, "event 0x00001234: ZelService x"},
    };
    for (const RenderCase& c : cases) {
        EXPECT_EQ(RenderEvent(c.id, c.strings.data(), c.strings.size()), c.rendered) << c.rendered;
    }
}

// Reads the message table source the build makes for Windows and checks that
// it says what the catalogue says.
TEST(EventCatalogue, MessageTableSourceIsGeneratedFromTheCatalogue) {
    const std::string output = std::string(ZEL_BINARY_DIR) + "/test-messages.mc";
    const std::string command =
        "cmake -DZEL_MC_OUTPUT=\"" + output + "\" -P \"" + ZEL_SOURCE_DIR + "/resources/Catalogue.cmake\"";
    if (std::system("cmake --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "cmake not on PATH";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(output);
    ASSERT_TRUE(in) << output;
    std::map<std::uint32_t, std::string> texts;
    std::string line, severity;
    std::uint32_t number = 0;
    const std::map<std::string, std::uint32_t> severityBits = {
        {"Success", 0}, {"Informational", 1}, {"Warning", 2}, {"Error", 3}};
    // Set from the Language line up to the line with a lone dot. Lines in between are taken as
    // text, even one that looks like a header.
    bool inText = false;
    std::string text;
    while (std::getline(in, line)) {
        // getline removes the LF alone, so the CR must still be there; it is checked, then cut off
        // before the line is compared.
        ASSERT_TRUE(line.ends_with("\r")) << "CR LF line ends, so each text ends with CR LF";
        line.pop_back();
        if (inText) {
            if (line == ".") {
                // Puts the full id back together: Warning is 2, and 2 << 30 | 5 is 0x80000005. A
                // severity name that is not in the map makes at() throw, which fails the test.
                texts[severityBits.at(severity) << 30 | number] = text;
                inText = false;
            } else {
                text += line + "\r\n";
            }
        } else if (line.starts_with("MessageId=")) {
            // Base 0 takes the number in decimal or with 0x in front; 10 is the length of the
            // prefix.
            number = static_cast<std::uint32_t>(std::stoul(line.substr(10), nullptr, 0));
        } else if (line.starts_with("Severity=")) {
            severity = line.substr(9);
        } else if (line == "Language=English") {
            inText = true;
            text.clear();
        }
    }
    // The count comes before the loop, whose texts[e.id] would add an empty entry for a missing
    // id.
    ASSERT_EQ(texts.size(), std::size(kExpected));
    for (const Expected& e : kExpected) EXPECT_EQ(texts[e.id], e.text) << std::hex << e.id;
    std::remove(output.c_str());
}

// Where the Windows message compiler is installed: the binary message table it
// makes holds every id with its text, CR LF included, as UTF-16.
TEST(EventCatalogue, CompiledMessageTableHoldsTheCatalogueTexts) {
    if (std::system("x86_64-w64-mingw32-windmc --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "x86_64-w64-mingw32-windmc not installed";
    }
    const std::string dir = std::string(ZEL_BINARY_DIR) + "/test-messages";
    // The directory is emptied first, so a table from an earlier run cannot pass for a new one.
    // The cd makes the compiler write its output there, and && stops at the first step that fails.
    const std::string command = "rm -rf \"" + dir + "\" && mkdir -p \"" + dir + "\" && cmake -DZEL_MC_OUTPUT=\"" + dir +
                                "/messages.mc\" -P \"" + ZEL_SOURCE_DIR + "/resources/Catalogue.cmake\" && cd \"" +
                                dir + "\" && x86_64-w64-mingw32-windmc -U messages.mc";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(dir + "/MSG00409.bin", std::ios::binary);
    ASSERT_TRUE(in);
    const std::string bin((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reads two bytes, low one first. The cast to uint8_t keeps bytes from 0x80 up from turning
    // negative, and at() throws past the end, so a short file fails the test.
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bin.at(at)) |
                                          static_cast<std::uint8_t>(bin.at(at + 1)) << 8);
    };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    std::map<std::uint32_t, std::string> texts;
    // The table starts with a block count, then 12 bytes per block: first id, last id and the
    // offset of the first entry. Block 0 has them at 4, 8 and 12, block 1 at 16, 20 and 24.
    const std::uint32_t blocks = u32(0);
    for (std::uint32_t b = 0; b < blocks; ++b) {
        const std::uint32_t low = u32(4 + 12 * b), high = u32(8 + 12 * b);
        std::size_t at = u32(12 + 12 * b);
        for (std::uint32_t id = low; id <= high; ++id) {
            // The length covers the entry's own four header bytes, so the text starts at + 4 and
            // the next entry lies length bytes on.
            const std::uint32_t length = u16(at);
            ASSERT_EQ(u16(at + 2), 1u) << "UTF-16 entry";
            std::string text;
            for (std::size_t c = at + 4; c + 1 < at + length; c += 2) {
                // Zero units are the terminator and padding and are left out. The cast to char
                // loses nothing for the ASCII texts expected here.
                if (u16(c) != 0) text += static_cast<char>(u16(c));
            }
            texts[id] = text;
            at += length;
        }
    }
    ASSERT_EQ(texts.size(), std::size(kExpected));
    for (const Expected& e : kExpected) EXPECT_EQ(texts[e.id], e.text) << std::hex << e.id;
}

}  // namespace
}  // namespace zel
