// The settings store: a value read, a missing one, one of another type than
// asked for, one larger than the buffer, and a changed store taken in.
#include <cstring>

#include "tests/contract/Contract.h"

namespace zel::contract {
namespace {

// Writes a small store through the target and reads it back with the registry-style calls,
// checking result codes, types and sizes. The fixture writes two values and opens their key before
// each case, then closes it afterwards, so a case works on a handle that is already open. DWORD
// reads go through QueryDword, while cases about strings, buffer sizes or closed handles call
// RegQueryValueEx themselves.
constexpr const char* kKey = "SOFTWARE\\ZelContract\\Settings";

class Settings : public Contract {
protected:
    // The store is written first, because opening a key that does not exist fails. If the open
    // fails, the ASSERT skips the case's body, but TearDown still runs.
    void SetUp() override {
        // Each entry is name, type, number, text; the field that does not fit the type is left at
        // zero or empty.
        target->WriteSettings(kKey, {{"Port", kRegDword, 5100, {}}, {"Name", kRegSz, 0, "pendant"}});
        ASSERT_EQ(settings().RegOpenKeyEx(kHkeyLocalMachine, kKey, 0, kKeyRead, &key), kErrorSuccess);
    }
    // The close is itself a check, so a case must not close key: a second close gives
    // kErrorInvalidHandle.
    void TearDown() override { EXPECT_EQ(settings().RegCloseKey(key), kErrorSuccess); }
    ISettings& settings() { return target->Settings(); }
    long QueryDword(const char* name, std::uint32_t& type, std::uint32_t& value) {
        // In and out: the buffer's room goes in and the value's length comes back, so it is set
        // afresh for each query.
        std::uint32_t size = sizeof value;
        const long result =
            settings().RegQueryValueEx(key, name, &type, reinterpret_cast<std::uint8_t*>(&value), &size);
        // The length is compared only on success; after a failure the code alone is returned for
        // the caller to judge.
        if (result == kErrorSuccess) {
            EXPECT_EQ(size, sizeof value);
        }
        return result;
    }

    SettingsKey key;
};

TEST_F(Settings, ADwordReadsWithItsType) {
    std::uint32_t type = 0, value = 0;
    ASSERT_EQ(QueryDword("Port", type, value), kErrorSuccess);
    EXPECT_EQ(type, kRegDword);
    EXPECT_EQ(value, 5100u);
    ASSERT_EQ(QueryDword("port", type, value), kErrorSuccess) << "names are compared without case";
}

TEST_F(Settings, AMissingValueOrKeyIsFileNotFound) {
    std::uint32_t type = 0, value = 0;
    EXPECT_EQ(QueryDword("Missing", type, value), kErrorFileNotFound);
    SettingsKey other;
    EXPECT_EQ(settings().RegOpenKeyEx(kHkeyLocalMachine, "SOFTWARE\\ZelContract\\Nothing", 0, kKeyRead, &other),
              kErrorFileNotFound);
    // "Sett" is the start of "Settings", so a lookup that matched by prefix would open it by
    // mistake.
    EXPECT_EQ(settings().RegOpenKeyEx(kHkeyLocalMachine, "SOFTWARE\\ZelContract\\Sett", 0, kKeyRead, &other),
              kErrorFileNotFound)
        << "a name's beginning is not a key";
}

TEST_F(Settings, KeysOpenWithoutRegardToCaseAndAParentKeyExists) {
    // The second path was never written by the fixture; it exists only because a key below it was.
    for (const char* path : {"software\\zelcontract\\SETTINGS", "SOFTWARE\\ZelContract"}) {
        SettingsKey other;
        ASSERT_EQ(settings().RegOpenKeyEx(kHkeyLocalMachine, path, 0, kKeyRead, &other), kErrorSuccess) << path;
        EXPECT_EQ(settings().RegCloseKey(other), kErrorSuccess);
    }
}

TEST_F(Settings, AClosedKeyIsAnInvalidHandle) {
    // A handle of its own, since TearDown expects to close key successfully.
    SettingsKey other;
    ASSERT_EQ(settings().RegOpenKeyEx(kHkeyLocalMachine, kKey, 0, kKeyRead, &other), kErrorSuccess);
    ASSERT_EQ(settings().RegCloseKey(other), kErrorSuccess);
    std::uint32_t type = 0, value = 0, size = sizeof value;
    EXPECT_EQ(settings().RegQueryValueEx(other, "Port", &type, reinterpret_cast<std::uint8_t*>(&value), &size),
              kErrorInvalidHandle);
    EXPECT_EQ(settings().RegCloseKey(other), kErrorInvalidHandle);
}

TEST_F(Settings, AValueOfAnotherTypeReadsWithItsOwnTypeForTheCallerToRefuse) {
    char text[32] = {};
    std::uint32_t type = 0, size = sizeof text;
    ASSERT_EQ(settings().RegQueryValueEx(key, "Name", &type, reinterpret_cast<std::uint8_t*>(text), &size),
              kErrorSuccess);
    EXPECT_EQ(type, kRegSz);
    // "pendant" has 7 characters, and the NUL makes 8 bytes. The size that comes back replaces the
    // 32 passed in.
    EXPECT_EQ(size, 8u) << "with its terminating NUL";
    EXPECT_STREQ(text, "pendant");
}

TEST_F(Settings, AValueLargerThanTheBufferIsMoreDataWithTheSizeItNeeds) {
    // Four bytes of room for a value of 8, so the call has to refuse and report the full length.
    char text[4] = {};
    std::uint32_t type = 0, size = sizeof text;
    EXPECT_EQ(settings().RegQueryValueEx(key, "Name", &type, reinterpret_cast<std::uint8_t*>(text), &size),
              kErrorMoreData);
    EXPECT_EQ(size, 8u);
    // With a null buffer the call is a question about the length, so even a size of 0 succeeds
    // instead of giving kErrorMoreData.
    size = 0;
    EXPECT_EQ(settings().RegQueryValueEx(key, "Name", &type, nullptr, &size), kErrorSuccess)
        << "no buffer: the size alone";
    EXPECT_EQ(size, 8u);
}

TEST_F(Settings, AChangedStoreIsSeenThroughAKeyOpenedBefore) {
    // The new list replaces the old one: Port changes from 5100 to 5200, and Name is gone because
    // it is not listed. The key opened in SetUp must show both without being reopened.
    target->WriteSettings(kKey, {{"Port", kRegDword, 5200, {}}});
    std::uint32_t type = 0, value = 0;
    ASSERT_EQ(QueryDword("Port", type, value), kErrorSuccess);
    EXPECT_EQ(value, 5200u);
    EXPECT_EQ(QueryDword("Name", type, value), kErrorFileNotFound) << "a value no longer there";
}

}  // namespace
}  // namespace zel::contract
