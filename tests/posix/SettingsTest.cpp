// The .reg settings store behind the service's parameter readers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "platform/posix/service/PosixSettings.h"
#include "common/Params.h"
#include "tests/posix/TestSupport.h"

namespace zel::posix {
namespace {

const std::string kHeader5 = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string kSection = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameter]\r\n";

class PosixSettingsTest : public ::testing::Test {
protected:
    // A version 5 file as the registry editor writes it.
    std::string WriteSettings(const std::string& body) {
        return dir.Write("zelservice.reg", test::Utf16LeWithBom(kHeader5 + body));
    }
    // The callback keeps a pointer to the fixture, so a settings object made with it must not
    // outlive the test; the ones here are locals of the test body and go first.
    PosixSettings::Report Collect() {
        return [this](const std::string& line) { reports.push_back(line); };
    }

    test::TempDir dir;
    std::vector<std::string> reports;
};

struct PortCase {
    const char* name;
    std::string body;
    std::int32_t port;
};

class PosixPortTest : public PosixSettingsTest, public ::testing::WithParamInterface<PortCase> {};

// The key count is checked after the port, so a reader that leaves its key open fails on the
// default path as well as on the found one.
TEST_P(PosixPortTest, ThePortIsTheStoredDwordOrTheDefault) {
    PosixSettings settings(WriteSettings(GetParam().body), Collect());
    EXPECT_EQ(ReadServicePort(settings), GetParam().port);
    EXPECT_EQ(settings.OpenKeys(), 0u) << "every key opened is closed again";
}

// Dwords in the file are hexadecimal: 00001770 is 0x1770, or 6000. A stored 0 counts as a value
// and does not fall back to 5100. The Binary case holds the same four bytes in little-endian order
// but has the wrong type, and LongerThanADword has the dword type, hex(4), with five bytes; both
// give the default.
INSTANTIATE_TEST_SUITE_P(
    Values, PosixPortTest,
    ::testing::Values(PortCase{"Absent", kSection, 5100},
                      PortCase{"Dword", kSection + "\"Port\"=dword:00001770\r\n", 6000},
                      PortCase{"DwordZero", kSection + "\"Port\"=dword:00000000\r\n", 0},
                      PortCase{"StringHoldingANumber", kSection + "\"Port\"=\"6000\"\r\n", 5100},
                      PortCase{"Binary", kSection + "\"Port\"=hex:70,17,00,00\r\n", 5100},
                      PortCase{"LongerThanADword", kSection + "\"Port\"=hex(4):70,17,00,00,00\r\n", 5100},
                      PortCase{"PluralKeyOnly",
                               "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameters]\r\n"
                               "\"Port\"=dword:00001770\r\n",
                               5100},
                      PortCase{"OtherRoot",
                               "[HKEY_CURRENT_USER\\SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameter]\r\n"
                               "\"Port\"=dword:00001770\r\n",
                               5100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PosixSettingsTest, OneMouseStepPresentLeavesTheOthersAtTheirDefaults) {
    // No report callback is passed, so the constructor must work without one. dword:2 has fewer
    // than eight digits and still reads as 2.
    PosixSettings settings(WriteSettings(kSection + "\"MouseStep2\"=dword:00000007\r\n\"ZELMouse\"=dword:2\r\n"));
    const std::uint32_t defaults[] = {0, 5, 10, 15, 20};
    const std::uint32_t expected[] = {0, 5, 7, 15, 20};
    for (int i = 0; i < 5; ++i) {
        const std::string name = "MouseStep" + std::to_string(i);
        EXPECT_EQ(ReadParamDword(settings, name.c_str(), defaults[i]), expected[i]) << name;
    }
    EXPECT_EQ(ReadParamDword(settings, "ZELMouse", 0), 2u);
}

TEST_F(PosixSettingsTest, AMissingFileIsReportedOnceAndEveryValueTakesItsDefault) {
    PosixSettings settings(dir.File("absent.reg"), Collect());
    // The report comes from the constructor, before any value is read. The test stops here if
    // there is none, since the next line indexes the first entry.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("absent.reg"), std::string::npos);
    // A value other than 0 and the default, so that a failed query that wrote to its output would
    // show.
    std::uint32_t port = 1;
    EXPECT_FALSE(QueryParamDword(settings, "Port", &port));
    EXPECT_EQ(port, 1u);
    EXPECT_EQ(ReadServicePort(settings), 5100);
}

TEST_F(PosixSettingsTest, AMalformedLineIsReportedOnceWithFileAndLine) {
    // The bad line is dropped alone: Port falls back to its default while ZELMouse on the line
    // after it is still read.
    PosixSettings settings(WriteSettings(kSection + "\"Port\"=dword:nope\r\n\"ZELMouse\"=dword:1\r\n"), Collect());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("zelservice.reg:4:"), std::string::npos) << reports[0];
    EXPECT_EQ(ReadServicePort(settings), 5100);
    EXPECT_EQ(ReadParamDword(settings, "ZELMouse", 0), 1u);
    EXPECT_EQ(ReadServicePort(settings), 5100);
    EXPECT_EQ(reports.size(), 1u) << "reading again reports nothing new";
}

// A reload that cannot take the file keeps every setting in force, says
// why, and never falls back to the defaults (port 5100 on every address, no
// peer filter). Each case puts the file's path into a state, reloads, and
// expects the values read before and one report line naming the file.
struct BadReloadCase {
    const char* name;
    std::function<void(const test::TempDir& dir, const std::string& path)> spoil;
    const char* why;  // in the report
};

class PosixSettingsReloadTest : public PosixSettingsTest, public ::testing::WithParamInterface<BadReloadCase> {};

const std::string kInForce = kSection +
                             "\"Port\"=dword:00001450\r\n"
                             "\"ListenAddress\"=dword:7f000001\r\n"
                             "\"PeerAddress\"=dword:7f000001\r\n";

TEST_P(PosixSettingsReloadTest, ABadFileAtReloadKeepsTheSettingsInForce) {
    const std::string path = WriteSettings(kInForce);
    PosixSettings settings(path, Collect());
    ASSERT_TRUE(reports.empty());
    std::filesystem::remove(path);
    GetParam().spoil(dir, path);
    settings.Reload();
    EXPECT_EQ(ReadServicePort(settings), 0x1450);
    EXPECT_EQ(ReadParamDword(settings, "ListenAddress", 0), 0x7F000001u);
    EXPECT_EQ(ReadParamDword(settings, "PeerAddress", 0), 0x7F000001u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("settings file " + path + " not taken at reload: "), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find(GetParam().why), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("the settings in force stay"), std::string::npos) << reports[0];

    // A good file at the next reload is taken.
    std::filesystem::remove_all(path);
    WriteSettings(kSection + "\"Port\"=dword:00001451\r\n");
    settings.Reload();
    EXPECT_EQ(ReadServicePort(settings), 0x1451);
    EXPECT_EQ(ReadParamDword(settings, "ListenAddress", 0), 0u);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], "settings reloaded from " + path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PosixSettingsReloadTest,
    ::testing::Values(
        BadReloadCase{"Missing", [](const test::TempDir&, const std::string&) {}, "No such file or directory"},
        BadReloadCase{"Oversize",
                      [](const test::TempDir& dir, const std::string&) {
                          dir.Write("zelservice.reg", test::Utf16LeWithBom(kHeader5 + kInForce) +
                                                          std::string(kMaxSettingsFileBytes, ';'));
                      },
                      "larger than"},
        BadReloadCase{"Directory",
                      [](const test::TempDir&, const std::string& path) { std::filesystem::create_directory(path); },
                      "not a regular file but a folder"},
        // Before, the reload blocked in open() for good.
        BadReloadCase{"Fifo",
                      [](const test::TempDir&, const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
                      "not a regular file but a FIFO"},
        BadReloadCase{
            "SymlinkLoop",
            [](const test::TempDir&, const std::string& path) { std::filesystem::create_symlink(path, path); },
            "Too many levels of symbolic links"},
        // A rewrite caught after the truncation, and one caught half-way.
        BadReloadCase{"Empty", [](const test::TempDir& dir, const std::string&) { dir.Write("zelservice.reg", ""); },
                      "not a registry file"},
        BadReloadCase{"TornRewrite",
                      [](const test::TempDir& dir, const std::string&) {
                          const std::string whole = kHeader5 + kInForce;
                          dir.Write("zelservice.reg", whole.substr(0, kHeader5.size() + 30));
                      },
                      "line 3: a key line must end with ']'"},
        BadReloadCase{"AMalformedLine",
                      [](const test::TempDir& dir, const std::string&) {
                          dir.Write("zelservice.reg",
                                    test::Utf16LeWithBom(kHeader5 + kSection + "\"ListenAddress\"=dword:nope\r\n"));
                      },
                      "line 4: value \"ListenAddress\": dword: needs 1 to 8 hexadecimal digits"}),
    [](const ::testing::TestParamInfo<BadReloadCase>& info) { return std::string(info.param.name); });

TEST_F(PosixSettingsTest, AKeyOpensRelativeToAnOpenKey) {
    PosixSettings settings(WriteSettings(kSection + "\"Port\"=dword:00001770\r\n"));
    SettingsKey services;
    // The file names the Parameter key alone; its parent Services has no section of its own and
    // must open all the same.
    ASSERT_EQ(settings.RegOpenKeyEx(kHkeyLocalMachine, "SYSTEM\\CurrentControlSet\\Services", 0, kKeyRead, &services),
              kErrorSuccess);
    SettingsKey parameter;
    ASSERT_EQ(settings.RegOpenKeyEx(services, "ZelService\\Parameter", 0, kKeyRead, &parameter), kErrorSuccess);
    std::uint32_t type = 0, size = 4;
    std::uint8_t data[4];
    EXPECT_EQ(settings.RegQueryValueEx(parameter, "Port", &type, data, &size), kErrorSuccess);
    settings.RegCloseKey(parameter);
    settings.RegCloseKey(services);
    EXPECT_EQ(settings.OpenKeys(), 0u);
}

TEST_F(PosixSettingsTest, AnAnsiFileReadsTheSame) {
    // The text is passed on without the UTF-16 conversion, under the REGEDIT4 signature of the
    // older format. 0x1771 is 6001, which cannot be mistaken for the default.
    const std::string path = dir.Write("ansi.reg", "REGEDIT4\r\n\r\n" + kSection + "\"Port\"=dword:00001771\r\n");
    PosixSettings settings(path, Collect());
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(ReadServicePort(settings), 6001);
}

}  // namespace
}  // namespace zel::posix
