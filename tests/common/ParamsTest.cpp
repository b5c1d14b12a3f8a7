/*
 * Checks how DWORD parameters are read from a simulated registry. QueryParamDword says whether a
 * usable value was found, ReadParamDword puts the caller's default in its place when there is
 * none, and ReadServicePort does the same for the port with 5100. The tests prepare the store
 * through the simulator's own setters, read it through the ISettings interface, and use the
 * kernel's call log to see which registry calls were made.
 */
#include "common/Params.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/sim/SimPlatform.h"

namespace zel {
namespace {

class ParamsTest : public ::testing::Test {
protected:
    sim::SimPlatform sim;
    // Two views of the same simulated registry: store prepares values, settings is what the code
    // under test gets. Both are bound to sim, which therefore has to be declared first.
    sim::SimSettings& store = sim.settings;
    ISettings& settings = sim.platform.settings;
};

// One state of the registry and what it leads to: found is the result of QueryParamDword, port is
// what both readers with a default return.
struct PortCase {
    const char* what;
    std::function<void(sim::SimSettings&)> setUp;
    bool found;
    std::int32_t port;
};

TEST_F(ParamsTest, PortRules) {
    const PortCase cases[] = {
        {"absent", [](sim::SimSettings& s) { s.CreateKey(kParameterKeyPath); }, false, 5100},
        {"no key", [](sim::SimSettings&) {}, false, 5100},
        {"REG_SZ 6000", [](sim::SimSettings& s) { s.SetString(kParameterKeyPath, "Port", "6000"); }, false, 5100},
        {"REG_SZ of three bytes", [](sim::SimSettings& s) { s.SetString(kParameterKeyPath, "Port", "60"); }, false,
         5100},
        {"REG_DWORD 0", [](sim::SimSettings& s) { s.SetDword(kParameterKeyPath, "Port", 0); }, true, 0},
        {"REG_DWORD 6000", [](sim::SimSettings& s) { s.SetDword(kParameterKeyPath, "Port", 6000); }, true, 6000},
        {"REG_DWORD out of range, unchanged", [](sim::SimSettings& s) { s.SetDword(kParameterKeyPath, "Port", 70000); },
         true, 70000},
        {"REG_BINARY of four bytes",
         [](sim::SimSettings& s) {
             // Little-endian 0x1770, which is 6000: size and content would do for a port, so it is
             // the type alone that gets it refused.
             s.SetValue(kParameterKeyPath, "Port", kRegBinary, {0x70, 0x17, 0, 0});
         },
         false, 5100},
        {"REG_DWORD of eight bytes",
         [](sim::SimSettings& s) {
             // The type is right but the size is not; the value must not be cut down to its first
             // four bytes, which would give port 1.
             s.SetValue(kParameterKeyPath, "Port", kRegDword, {1, 0, 0, 0, 0, 0, 0, 0});
         },
         false, 5100},
        {"only under the plural key",
         [](sim::SimSettings& s) {
             s.SetDword("SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameters", "Port", 6000);
         },
         false, 5100},
        {"key not openable with full access",
         [](sim::SimSettings& s) {
             s.SetDword(kParameterKeyPath, "Port", 6000);
             // The value is there and valid, but a read opens the key with full access, so
             // refusing write access is enough to end up with the default.
             s.DenyWriteAccess(kParameterKeyPath);
         },
         false, 5100},
    };
    for (const PortCase& c : cases) {
        // A platform for each case, so that no value or access rule from an earlier row leaks into
        // the next.
        sim::SimPlatform fresh;
        c.setUp(fresh.settings);
        std::uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(QueryParamDword(fresh.platform.settings, "Port", &value), c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(value, static_cast<std::uint32_t>(c.port)) << c.what;
        }
        EXPECT_EQ(ReadServicePort(fresh.platform.settings), c.port) << c.what;
        EXPECT_EQ(ReadParamDword(fresh.platform.settings, "Port", 5100), static_cast<std::uint32_t>(c.port)) << c.what;
        // Counted after three reads, and in the failing cases too, so an early return that forgets
        // to close the key shows up here.
        EXPECT_EQ(fresh.settings.OpenKeys(), 0u) << c.what << ": every opened key is closed";
    }
}

TEST_F(ParamsTest, MouseStepTwoAloneLeavesTheOtherDefaults) {
    store.SetDword(kParameterKeyPath, "MouseStep2", 7);
    const std::uint32_t stepDefaults[] = {0, 5, 10, 15, 20};
    const std::uint32_t speedDefaults[] = {1, 2, 5, 10, 10};
    std::vector<std::uint32_t> steps, speeds;
    for (int i = 0; i < 5; ++i) {
        steps.push_back(ReadParamDword(settings, ("MouseStep" + std::to_string(i)).c_str(), stepDefaults[i]));
        speeds.push_back(ReadParamDword(settings, ("MouseSpeed" + std::to_string(i)).c_str(), speedDefaults[i]));
    }
    // Only index 2 differs from its default, 7 instead of 10: each name is looked up on its own.
    EXPECT_EQ(steps, (std::vector<std::uint32_t>{0, 5, 7, 15, 20}));
    EXPECT_EQ(speeds, (std::vector<std::uint32_t>{1, 2, 5, 10, 10}));
}

TEST_F(ParamsTest, EachReadOpensTheKeyWithFullAccessAndClosesIt) {
    store.SetDword(kParameterKeyPath, "ZELMouse", 2);
    EXPECT_EQ(ReadParamDword(settings, "ZELMouse", 0), 2u);
    EXPECT_EQ(ReadParamDword(settings, "ZELMouse", 0), 2u);
    // 0x80000002 is HKEY_LOCAL_MACHINE and 0xf003f is KEY_ALL_ACCESS. Two reads give two opens, so
    // nothing is cached between them and a changed value is seen by the next read.
    EXPECT_EQ(sim.kernel.CountCalls(std::string("Settings.RegOpenKeyEx 0x80000002 ") + kParameterKeyPath +
                                    " 0x0 0xf003f -> 0"),
              2u);
    EXPECT_EQ(sim.kernel.CountCalls("Settings.RegQueryValueEx"), 2u);
    EXPECT_EQ(sim.kernel.CountCalls("Settings.RegCloseKey"), 2u);
}

TEST_F(ParamsTest, NullDestinationIsRefusedWithoutTouchingTheStore) {
    store.SetDword(kParameterKeyPath, "Port", 6000);
    EXPECT_FALSE(QueryParamDword(settings, "Port", nullptr));
    EXPECT_TRUE(sim.kernel.Calls().empty());
}

TEST_F(ParamsTest, FailedQueryLeavesTheDestinationAlone) {
    // Three characters and the terminator make four bytes, the size of a DWORD, so the type check
    // has to catch this one.
    store.SetString(kParameterKeyPath, "Port", "600");
    std::uint32_t value = 1234;
    EXPECT_FALSE(QueryParamDword(settings, "Port", &value));
    EXPECT_EQ(value, 1234u);
}

}  // namespace
}  // namespace zel
