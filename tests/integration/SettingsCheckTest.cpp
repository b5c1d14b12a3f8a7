// zelservice --check-settings: a table of settings files, what the check
// prints for each and its exit status; the service is never started.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/Settings.h"
#include "tests/support/TempDir.h"

namespace zel::test {
namespace {

constexpr const char* kKey = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameter]";

struct FileCase {
    const char* label;
    std::string bytes;
    int status;
    std::vector<std::string> expected;  // parts of the output, each on a line of its own
};

std::string Regedit4(const std::vector<std::string>& lines) {
    std::string text = "REGEDIT4\r\n\r\n" + std::string(kKey) + "\r\n";
    for (const auto& line : lines) text += line + "\r\n";
    return text;
}

std::vector<FileCase> Cases() {
    return {
        {"clean_version5_utf16",
         Utf16LeWithBom(ParameterSettings({{"Port", 6000}, {"ZELMouse", 1}})),
         0,
         {"no problems found"}},
        {"clean_without_the_key", "REGEDIT4\r\n", 0, {"no problems found"}},
        {"malformed_line_with_its_number",
         Regedit4({"\"Port\"=dword:000013ec", "Port is 5100"}),
         1,
         {":5: neither a [key] line"}},
        {"typo_and_case",
         Regedit4({"\"peermask\"=dword:ffffff00", "\"PeerAdress\"=dword:7f000001"}),
         1,
         {"\"PeerAdress\": unknown value, the service does not read it (did you mean \"PeerAddress\"?)"}},
        {"wrong_type", Regedit4({"\"Port\"=\"5100\""}), 1, {"\"Port\": REG_SZ, not REG_DWORD"}},
        {"out_of_range",
         Regedit4({"\"Port\"=dword:00010000", "\"InputAgent\"=dword:00000002"}),
         1,
         {"\"InputAgent\": 2 (0x00000002) is out of range 0..1", "\"Port\": 65536 (0x00010000) is out of range"}},
        {"not_a_registry_file",
         "Port=5100\n",
         1,
         {":1: not a registry file: the first line is \"Port=5100\", not \"Windows Registry Editor Version 5.00\""}},
        {"values_under_the_usual_windows_spelling",
         "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameters]\r\n"
         "\"Port\"=dword:000013ec\r\n\"PeerAddress\"=dword:c0a80007\r\n",
         1,
         {"2 values under [HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameters] not "
          "read: the service reads only " +
          std::string(kKey)}},
        {"the_read_key_in_other_case_is_the_read_key",
         "REGEDIT4\r\n\r\n[hkey_local_machine\\system\\currentcontrolset\\services\\zelservice\\parameter]\r\n"
         "\"Port\"=dword:000013ec\r\n",
         0,
         {"no problems found"}},
    };
}

TEST(SettingsCheck, ReportsEachProblemOfATableOfFiles) {
    if (!std::filesystem::exists(ZelservicePath())) GTEST_SKIP() << "zelservice not built";
    TempDir dir;
    ASSERT_TRUE(dir.Made());
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.label);
        const std::string path = dir.Write(std::string(c.label) + ".reg", c.bytes);
        Launch launch;
        launch.args = {ZelservicePath(), "--check-settings", path};
        launch.output = Stream::Pipe();
        launch.error = Stream::Pipe();
        const Finished run = RunToEnd(launch);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        for (const auto& part : c.expected) EXPECT_NE(run.out.find(part), std::string::npos) << run.out;
        // Nothing of the service ran: no event log lines.
        EXPECT_EQ(run.err.find("event 0x"), std::string::npos) << run.err;
    }
}

TEST(SettingsCheck, AMissingFileIsAProblem) {
    if (!std::filesystem::exists(ZelservicePath())) GTEST_SKIP() << "zelservice not built";
    Launch launch;
    launch.args = {ZelservicePath(), "--check-settings", "/nonexistent/zelservice.reg"};
    launch.output = Stream::Pipe();
    const Finished run = RunToEnd(launch);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("/nonexistent/zelservice.reg: cannot be read"), std::string::npos) << run.out;
}

// Not regular files: each is named and refused without reading, never
// waited on (before, a FIFO blocked the check in open() for good).
TEST(SettingsCheck, AFileThatIsNotRegularIsRefusedAtOnce) {
    if (!std::filesystem::exists(ZelservicePath())) GTEST_SKIP() << "zelservice not built";
    TempDir dir;
    ASSERT_TRUE(dir.Made());
    ASSERT_EQ(::mkfifo(dir.File("pipe.reg").c_str(), 0600), 0);
    const struct {
        std::string path;
        const char* says;
    } cases[] = {{dir.File("pipe.reg"), "not a regular file but a FIFO"},
                 {dir.Path().string(), "not a regular file but a folder"},
                 {"/dev/null", "not a regular file but a character device"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Launch launch;
        launch.args = {ZelservicePath(), "--check-settings", c.path};
        launch.output = Stream::Pipe();
        const Finished run = RunToEnd(launch, std::chrono::seconds(5));
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find(c.path + ": cannot be read (" + c.says + ")"), std::string::npos) << run.out;
    }
}

}  // namespace
}  // namespace zel::test
