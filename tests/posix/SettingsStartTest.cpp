// What the settings store says at start about a file it cannot take: one
// line per file, naming it, the reason and that the defaults are in force.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/posix/service/PosixSettings.h"
#include "tests/posix/TestSupport.h"

namespace zel::posix {
namespace {

struct StartCase {
    const char* label;
    std::optional<std::string> bytes;  // none: no file
    std::vector<std::string> says;
};

TEST(SettingsStart, AFileThatIsNotTakenIsSaidOnceWithTheDefaultsInForce) {
    const std::vector<StartCase> cases = {
        {"missing", std::nullopt, {"cannot be read (No such file or directory)", "every setting takes its default"}},
        {"not_a_registry_file",
         "Port=5100\nZELMouse=1\n",
         {":1: not a registry file: the first line is \"Port=5100\"", "every setting takes its default"}},
        {"utf16_big_endian", std::string("\xFE\xFF\0W", 4), {"UTF-16 big-endian", "every setting takes its default"}},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir;
        const std::string path = c.bytes ? dir.Write("zelservice.reg", *c.bytes) : dir.File("zelservice.reg");
        std::vector<std::string> said;
        PosixSettings settings(path, [&](const std::string& line) { said.push_back(line); });
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].rfind("settings file " + path, 0), 0u) << said[0];
        for (const std::string& part : c.says) EXPECT_NE(said[0].find(part), std::string::npos) << said[0];
        // Nothing of such a file is read, so no line of it is "skipped".
        EXPECT_EQ(said[0].find("line skipped"), std::string::npos) << said[0];
        EXPECT_EQ(settings.OpenKeys(), 0u);
    }
}

}  // namespace
}  // namespace zel::posix
