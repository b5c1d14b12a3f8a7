// The settings files the packages ship: zelservice --check-settings passes
// them, and they document every value the service reads, the address
// values first.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/ParamCatalogue.h"
#include "tests/support/Process.h"
#include "tests/support/Programs.h"

namespace zel::test {
namespace {

const char* const kShipped[] = {"packaging/zelservice.reg", "packaging/windows/ZelService-parameters.reg"};

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The line that sets or shows (commented out) the value, or -1.
int LineOf(const std::vector<std::string>& lines, const std::string& name) {
    const std::string set = "\"" + name + "\"=dword:";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with(set) || lines[i].starts_with(";" + set)) return static_cast<int>(i);
    }
    return -1;
}

TEST(ShippedSettings, PassTheSettingsCheck) {
    if (!std::filesystem::exists(ZelservicePath())) GTEST_SKIP() << "zelservice not built";
    for (const char* file : kShipped) {
        SCOPED_TRACE(file);
        Launch launch;
        launch.args = {ZelservicePath(), "--check-settings", std::string(ZEL_SOURCE_DIR) + "/" + file};
        launch.output = Stream::Pipe();
        const Finished run = RunToEnd(launch);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("no problems found"), std::string::npos) << run.out;
    }
}

TEST(ShippedSettings, DocumentEveryValueWithTheAddressesFirst) {
    for (const char* file : kShipped) {
        SCOPED_TRACE(file);
        const auto lines = Lines(std::string(ZEL_SOURCE_DIR) + "/" + file);
        ASSERT_FALSE(lines.empty());
        int lastAddress = -1;
        for (const char* name : {"PeerAddress", "PeerMask", "ListenAddress"}) {
            const int at = LineOf(lines, name);
            ASSERT_GE(at, 0) << name;
            EXPECT_GT(at, lastAddress) << name << " out of order";
            lastAddress = at;
        }
        for (const ParamSpec& spec : KnownParams()) {
            const std::string name = spec.name;
            const int at = LineOf(lines, name);
            ASSERT_GE(at, 0) << name << " is not listed";
            if (name != "PeerAddress" && name != "PeerMask" && name != "ListenAddress") {
                EXPECT_GT(at, lastAddress) << name << " stands before the address values";
            }
            // A comment above the value's line (and the lines of its group) names it.
            int i = at - 1;
            while (i >= 0 && lines[i].starts_with("\"")) --i;
            bool explained = false;
            for (; i >= 0 && lines[i].starts_with(";") && !explained; --i) {
                const std::string& text = lines[i];
                explained = text.find(name) != std::string::npos ||
                            (name.starts_with("Mouse") &&
                             text.find(name.substr(0, name.size() - 1) + "0..") != std::string::npos);
            }
            EXPECT_TRUE(explained) << name << " has no comment of its own";
        }
    }
}

}  // namespace
}  // namespace zel::test
