// zelctl set NAME VALUE: names and values read and checked with the
// service's catalogue, the same on Linux and Windows.
#include <gtest/gtest.h>

#include <string>

#include "tools/zelctl/SettingValue.h"

namespace zel::zelctl {
namespace {

struct Good {
    const char* name;
    const char* value;
    const char* spec;
    std::uint32_t expected;
};

TEST(SettingValue, ReadsNumbersAndAddresses) {
    const Good cases[] = {
        {"Port", "6000", "Port", 6000},
        {"port", "0x1770", "Port", 6000},
        {"Port", "65535", "Port", 65535},
        {"PeerAddress", "192.168.0.7", "PeerAddress", 0xC0A80007},
        {"PeerAddress", "0xc0a80007", "PeerAddress", 0xC0A80007},
        {"ListenAddress", "127.0.0.1", "ListenAddress", 0x7F000001},
        {"ListenAddress", "0.0.0.0", "ListenAddress", 0},
        {"PeerMask", "255.255.255.0", "PeerMask", 0xFFFFFF00},
        {"PeerMask", "/24", "PeerMask", 0xFFFFFF00},
        {"PeerMask", "/32", "PeerMask", 0xFFFFFFFF},
        {"PeerMask", "/0", "PeerMask", 0},
        {"PeerMask", "/1", "PeerMask", 0x80000000},
        {"ZELMOUSE", "1", "ZELMouse", 1},
        {"AddressPassInterval", "86400", "AddressPassInterval", 86400},
        {"InputAgent", "0", "InputAgent", 0},
    };
    for (const Good& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        std::string error;
        const auto assignment = ParseSettingAssignment(c.name, c.value, &error);
        ASSERT_TRUE(assignment) << error;
        EXPECT_STREQ(assignment->spec->name, c.spec);
        EXPECT_EQ(assignment->value, c.expected);
    }
}

struct Bad {
    const char* name;
    const char* value;
    const char* line;  // the whole message
};

TEST(SettingValue, RefusesWithOneLine) {
    const Bad cases[] = {
        {"Prot", "6000",
         "\"Prot\": unknown value, the service does not read it (did you mean \"Port\"?); zelctl settings lists the "
         "values"},
        {"Nothing", "1", "\"Nothing\": unknown value, the service does not read it; zelctl settings lists the values"},
        {"Port", "0", "\"Port\": 0 (0x00000000) is out of range 1..65535; nothing was changed"},
        {"Port", "65536", "\"Port\": 65536 (0x00010000) is out of range 1..65535; nothing was changed"},
        {"Port", "-1", "Port \"-1\": not a number from 1 to 65535 (decimal or 0x hexadecimal)"},
        {"Port", "1.2.3.4", "Port \"1.2.3.4\": not a number from 1 to 65535 (decimal or 0x hexadecimal)"},
        {"Port", "4294967296", "Port \"4294967296\": not a number from 1 to 65535 (decimal or 0x hexadecimal)"},
        {"Port", "", "Port \"\": not a number from 1 to 65535 (decimal or 0x hexadecimal)"},
        {"InputAgent", "2", "\"InputAgent\": 2 (0x00000002) is out of range 0..1; nothing was changed"},
        {"MouseSpeed0", "1001", "\"MouseSpeed0\": 1001 (0x000003e9) is out of range 0..1000; nothing was changed"},
        {"PeerAddress", "256.1.1.1",
         "PeerAddress \"256.1.1.1\": not an IPv4 address (such as 192.168.0.7) or a number (decimal or 0x "
         "hexadecimal)"},
        {"PeerAddress", "1.2.3",
         "PeerAddress \"1.2.3\": not an IPv4 address (such as 192.168.0.7) or a number (decimal or 0x hexadecimal)"},
        {"PeerAddress", "1.2.3.4.5",
         "PeerAddress \"1.2.3.4.5\": not an IPv4 address (such as 192.168.0.7) or a number (decimal or 0x "
         "hexadecimal)"},
        {"PeerAddress", "1..2.3",
         "PeerAddress \"1..2.3\": not an IPv4 address (such as 192.168.0.7) or a number (decimal or 0x hexadecimal)"},
        {"PeerAddress", "/24",
         "PeerAddress \"/24\": not an IPv4 address (such as 192.168.0.7) or a number (decimal or 0x hexadecimal)"},
        {"PeerMask", "/33",
         "PeerMask \"/33\": not an IPv4 address (such as 192.168.0.7), a prefix (/24) or a number (decimal or 0x "
         "hexadecimal)"},
        {"ListenAddress", "0001.2.3.4",
         "ListenAddress \"0001.2.3.4\": not an IPv4 address (such as 192.168.0.7) or a number (decimal or 0x "
         "hexadecimal)"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        std::string error;
        EXPECT_FALSE(ParseSettingAssignment(c.name, c.value, &error));
        EXPECT_EQ(error, c.line);
    }
}

TEST(SettingValue, SaysWhatChanged) {
    std::string error;
    const auto port = ParseSettingAssignment("Port", "6000", &error);
    ASSERT_TRUE(port) << error;
    EXPECT_EQ(DescribeSettingChange(*port, 5100u, "F"), "Port: 5100 (0x000013ec) -> 6000 (0x00001770) in F");
    EXPECT_EQ(DescribeSettingChange(*port, std::nullopt, "F"),
              "Port: not set (default 5100 (0x000013ec)) -> 6000 (0x00001770) in F");
    const auto peer = ParseSettingAssignment("PeerAddress", "10.0.0.7", &error);
    ASSERT_TRUE(peer) << error;
    EXPECT_EQ(DescribeSettingChange(*peer, std::nullopt, "F"),
              "PeerAddress: not set (absent) -> 10.0.0.7 (0x0a000007) in F");
}

}  // namespace
}  // namespace zel::zelctl
