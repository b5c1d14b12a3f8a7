#include "platform/sim/SimSettings.h"

#include <gtest/gtest.h>

#include "platform/sim/SimKernel.h"

namespace zel::sim {
namespace {

constexpr const char* kPath = "SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameter";

class SimSettingsTest : public ::testing::Test {
protected:
    // EXPECT doesn't end the test, so after a failed open the caller goes on with whatever key
    // holds. The caller has to close the returned key.
    SettingsKey Open(const char* path = kPath, std::uint32_t access = kKeyAllAccess) {
        SettingsKey key;
        EXPECT_EQ(settings.RegOpenKeyEx(kHkeyLocalMachine, path, 0, access, &key), kErrorSuccess);
        return key;
    }
    SimKernel kernel;
    SimSettings settings{kernel};
};

TEST_F(SimSettingsTest, OpeningFollowsKeyExistenceCaseAndRoot) {
    SettingsKey key;
    EXPECT_EQ(settings.RegOpenKeyEx(kHkeyLocalMachine, kPath, 0, kKeyAllAccess, &key), kErrorFileNotFound);
    // Setting a value also creates its key, so the open that just failed now succeeds.
    settings.SetDword(kPath, "Port", 1);
    EXPECT_EQ(settings.RegOpenKeyEx(kHkeyLocalMachine, "system\\currentcontrolset\\services\\zelservice\\parameter", 0,
                                    kKeyAllAccess, &key),
              kErrorSuccess);
    settings.RegCloseKey(key);
    EXPECT_EQ(settings.RegOpenKeyEx(kHkeyLocalMachine, "SYSTEM\\CurrentControlSet", 0, kKeyRead, &key), kErrorSuccess)
        << "a key with a key below it exists";
    settings.RegCloseKey(key);
    EXPECT_EQ(settings.RegOpenKeyEx(kHkeyLocalMachine, "SYSTEM\\CurrentControl", 0, kKeyRead, &key), kErrorFileNotFound)
        << "a name prefix is not a parent key";
    // The path exists, but the root isn't the local machine, so the error is about the handle and
    // not a missing key.
    EXPECT_EQ(settings.RegOpenKeyEx(SettingsKey(0x80000001u), kPath, 0, kKeyRead, &key), kErrorInvalidHandle);
    // The two successful opens were closed, and the three failed ones left no handle behind.
    EXPECT_EQ(settings.OpenKeys(), 0u);
}

TEST_F(SimSettingsTest, DeniedWriteAccessStillAllowsReading) {
    settings.CreateKey(kPath);
    settings.DenyWriteAccess(kPath);
    SettingsKey key;
    // All access includes writing, so the request is refused as a whole instead of being cut down
    // to reading.
    EXPECT_EQ(settings.RegOpenKeyEx(kHkeyLocalMachine, kPath, 0, kKeyAllAccess, &key), kErrorAccessDenied);
    EXPECT_EQ(settings.RegOpenKeyEx(kHkeyLocalMachine, kPath, 0, kKeyRead, &key), kErrorSuccess);
    EXPECT_EQ(settings.RegCloseKey(key), kErrorSuccess);
}

TEST_F(SimSettingsTest, QueryReturnsTypeSizeAndData) {
    settings.SetDword(kPath, "Port", 0x13EC);
    settings.SetString(kPath, "Name", "6000");
    settings.SetValue(kPath, "Blob", kRegBinary, {1, 2, 3});
    const SettingsKey key = Open();

    struct Case {
        const char* name;
        std::uint32_t type;
        std::vector<std::uint8_t> data;
    };
    // A dword comes back with its low byte first: 0x13EC gives EC 13 00 00. A string includes its
    // closing zero, so "6000" takes 5 bytes. The lower-case "name" finds the value stored as
    // "Name".
    const Case cases[] = {
        {"Port", kRegDword, {0xEC, 0x13, 0, 0}},
        {"name", kRegSz, {'6', '0', '0', '0', 0}},
        {"Blob", kRegBinary, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        std::uint8_t buffer[16] = {};
        // Goes in as the room in buffer and comes out as the bytes used, so it has to be set
        // afresh for each case.
        std::uint32_t size = sizeof buffer;
        std::uint32_t type = 0;
        ASSERT_EQ(settings.RegQueryValueEx(key, c.name, &type, buffer, &size), kErrorSuccess) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + size), c.data) << c.name;
    }
    settings.RegCloseKey(key);
}

TEST_F(SimSettingsTest, ValueLargerThanTheBufferGivesMoreDataAndTheNeededSize) {
    settings.SetString(kPath, "Port", "6000");
    const SettingsKey key = Open();
    std::uint8_t buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    std::uint32_t size = sizeof buffer;
    std::uint32_t type = 0;
    EXPECT_EQ(settings.RegQueryValueEx(key, "Port", &type, buffer, &size), kErrorMoreData);
    // Four characters and the closing zero need 5 bytes, one more than the buffer has. Size and
    // type are filled in even though the data isn't.
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(type, kRegSz);
    EXPECT_EQ(buffer[0], 0xAA) << "nothing copied";
    size = 0;
    // With a null buffer the call just asks for the size, so the incoming 0 is no error.
    EXPECT_EQ(settings.RegQueryValueEx(key, "Port", nullptr, nullptr, &size), kErrorSuccess) << "size query";
    EXPECT_EQ(size, 5u);
    settings.RegCloseKey(key);
}

TEST_F(SimSettingsTest, EveryCallIsRecorded) {
    settings.SetDword(kPath, "Port", 1);
    const SettingsKey key = Open();
    std::uint32_t size = 4;
    std::uint8_t buffer[4];
    settings.RegQueryValueEx(key, "Port", nullptr, buffer, &size);
    settings.RegCloseKey(key);
    // The entry lists root, path, options, access and result; kKeyAllAccess shows up as 0xf003f
    // and success as 0.
    EXPECT_EQ(kernel.CountCalls("Settings.RegOpenKeyEx 0x80000002 " + std::string(kPath) + " 0x0 0xf003f -> 0"), 1u);
    EXPECT_EQ(kernel.CountCalls("Settings.RegQueryValueEx"), 1u);
    EXPECT_EQ(kernel.CountCalls("Settings.RegCloseKey"), 1u);
}

}  // namespace
}  // namespace zel::sim
