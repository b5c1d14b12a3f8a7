// Reading .reg files as the registry editor writes them.
#include <random>

#include <gtest/gtest.h>

#include "platform/Settings.h"
#include "platform/posix/service/RegFile.h"
#include "tests/posix/TestSupport.h"

namespace zel::posix {
namespace {

constexpr const char* kKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameter";

// The span borrows the string's storage for the length of the call. Its length comes from size(),
// so the zero bytes that UTF-16 text is full of do not cut it short.
RegParseResult Parse(const std::string& bytes) {
    return ParseRegFile(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The body is UTF-8 and becomes UTF-16 with a byte order mark. Adding a line to this header would
// shift every badLine in the malformed table.
std::string Version5(const std::string& body) {
    return test::Utf16LeWithBom("Windows Registry Editor Version 5.00\r\n\r\n" + body);
}

// Takes ints so that one list can mix characters and numbers up to 0xff; the cast avoids the
// narrowing that a brace list of bytes would reject.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// An empty valueName asks for the key's default value, written as @ in the file. When present is
// false, type and data are not looked at.
struct ValueCase {
    const char* name;
    std::string file;  // the whole file
    const char* valueName;
    bool present;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
};

class RegValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(RegValueTest, TheValueHasTheTypeAndBytesTheFileGivesIt) {
    const ValueCase& c = GetParam();
    RegParseResult result = Parse(c.file);
    ASSERT_TRUE(result.recognised);
    // ADD_FAILURE does not stop the test, so all unexpected diagnostics are printed before the
    // value itself is checked.
    for (const auto& d : result.diagnostics) ADD_FAILURE() << "line " << d.line << ": " << d.message;
    const RegValue* value = result.image.FindValue(kKey, c.valueName);
    // Has to be an ASSERT: a missing value that should be there would otherwise be dereferenced
    // below.
    ASSERT_EQ(value != nullptr, c.present);
    if (!c.present) return;
    EXPECT_EQ(value->type, c.type);
    EXPECT_EQ(value->data, c.data);
}

const std::string kSection = std::string("[") + kKey + "]\r\n";

// Numbers are stored little-endian: dword:000013ec becomes ec 13 00 00, and short forms such as
// dword:2 are filled up with zeros. A quoted string becomes UTF-8 plus a zero byte, so "6000"
// takes five bytes. Data given as hex(2) is kept byte for byte and not converted to UTF-8.
// Deleting CurrentControlSet also removes the value several levels below it. The lambda turns each
// name into part of a test name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Files, RegValueTest,
    ::testing::Values(
        ValueCase{"Version5Utf16Dword", Version5(kSection + "\"Port\"=dword:000013ec\r\n"), "Port", true, kRegDword,
                  Bytes({0xec, 0x13, 0, 0})},
        ValueCase{"Regedit4Ansi", "REGEDIT4\n\n" + kSection + "\"Port\"=dword:00001770\n", "Port", true, kRegDword,
                  Bytes({0x70, 0x17, 0, 0})},
        ValueCase{"Regedit4CrLf", "REGEDIT4\r\n\r\n" + kSection + "\"ZELMouse\"=dword:2\r\n", "ZELMouse", true,
                  kRegDword, Bytes({2, 0, 0, 0})},
        ValueCase{"LoneCrLineEnds", "REGEDIT4\r\r" + std::string("[") + kKey + "]\r\"Port\"=dword:0\r", "Port", true,
                  kRegDword, Bytes({0, 0, 0, 0})},
        ValueCase{"Utf8ByteOrderMark", "\xEF\xBB\xBFREGEDIT4\n" + kSection + "\"Port\"=dword:ffffffff\n", "Port", true,
                  kRegDword, Bytes({0xff, 0xff, 0xff, 0xff})},
        ValueCase{"StringIsNotADword", Version5(kSection + "\"Port\"=\"6000\"\r\n"), "Port", true, kRegSz,
                  Bytes({'6', '0', '0', '0', 0})},
        ValueCase{"StringEscapes", Version5(kSection + "\"Path\"=\"C:\\\\a \\\"b\\\"\"\r\n"), "Path", true, kRegSz,
                  Bytes({'C', ':', '\\', 'a', ' ', '"', 'b', '"', 0})},
        ValueCase{"StringBeyondAsciiBecomesUtf8", Version5(kSection + "\"Name\"=\"\xC3\xA4\xF0\x9F\x98\x80\"\r\n"),
                  "Name", true, kRegSz, Bytes({0xC3, 0xA4, 0xF0, 0x9F, 0x98, 0x80, 0})},
        ValueCase{"BinaryOverContinuationLines",
                  Version5(kSection + "\"Blob\"=hex:01,02,\\\r\n  03,04\r\n\"Port\"=dword:1\r\n"), "Blob", true,
                  kRegBinary, Bytes({1, 2, 3, 4})},
        ValueCase{"ValueAfterContinuationStillRead",
                  Version5(kSection + "\"Blob\"=hex:01,02,\\\r\n  03,04\r\n\"Port\"=dword:1\r\n"), "Port", true,
                  kRegDword, Bytes({1, 0, 0, 0})},
        ValueCase{"HexWithTypeKeepsTheType", Version5(kSection + "\"Port\"=hex(4):ec,13,00,00\r\n"), "Port", true,
                  kRegDword, Bytes({0xec, 0x13, 0, 0})},
        ValueCase{"ExpandStringType", Version5(kSection + "\"X\"=hex(2):41,00,00,00\r\n"), "X", true, 2,
                  Bytes({0x41, 0, 0, 0})},
        ValueCase{"NamesIgnoreCase", Version5(kSection + "\"port\"=dword:5\r\n"), "PORT", true, kRegDword,
                  Bytes({5, 0, 0, 0})},
        ValueCase{"KeyPathIgnoresCase",
                  Version5("[hkey_local_machine\\system\\currentcontrolset\\services\\zelservice\\parameter]\r\n"
                           "\"Port\"=dword:5\r\n"),
                  "Port", true, kRegDword, Bytes({5, 0, 0, 0})},
        ValueCase{"LaterValueWins", Version5(kSection + "\"Port\"=dword:1\r\n" + kSection + "\"Port\"=dword:2\r\n"),
                  "Port", true, kRegDword, Bytes({2, 0, 0, 0})},
        ValueCase{"ValueDeleted", Version5(kSection + "\"Port\"=dword:1\r\n\"Port\"=-\r\n"), "Port", false, 0, {}},
        ValueCase{"KeyDeleted",
                  Version5(kSection + "\"Port\"=dword:1\r\n[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet]\r\n"),
                  "Port",
                  false,
                  0,
                  {}},
        ValueCase{"DefaultValue", Version5(kSection + "@=\"x\"\r\n"), "", true, kRegSz, Bytes({'x', 0})},
        ValueCase{"CommentsAndBlankLines",
                  Version5("; settings\r\n\r\n" + kSection + "  ; port\r\n\"Port\"=dword:3\r\n"), "Port", true,
                  kRegDword, Bytes({3, 0, 0, 0})},
        ValueCase{"SpacesAroundTheEqualsSign", Version5(kSection + "\"Port\" = dword:3\r\n"), "Port", true, kRegDword,
                  Bytes({3, 0, 0, 0})}),
    [](const auto& info) { return std::string(info.param.name); });

// The optional member comes last so that rows can leave it out. A row without it makes no
// statement about what the bad line leaves in the image.
struct MalformedCase {
    const char* name;
    std::string body;                // after the header line and a blank line, in a version 5 file
    std::size_t badLine;             // the line reported
    const char* stillRead;           // a value after the bad line that must still count
    const char* unusable = nullptr;  // the value the bad line names, kept as REG_NONE without data
};

class RegMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(RegMalformedTest, TheLineIsReportedOnceWithItsNumberAndTheRestIsRead) {
    const MalformedCase& c = GetParam();
    RegParseResult result = Parse(Version5(c.body));
    ASSERT_TRUE(result.recognised);
    // Guards the index below and also shows that one bad line does not set off follow-up reports
    // on later lines.
    ASSERT_EQ(result.diagnostics.size(), 1u);
    EXPECT_EQ(result.diagnostics[0].line, c.badLine) << result.diagnostics[0].message;
    EXPECT_FALSE(result.diagnostics[0].message.empty());
    if (c.stillRead != nullptr) {
        const RegValue* value = result.image.FindValue(kKey, c.stillRead);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->type, kRegDword);
    }
    if (c.unusable != nullptr) {
        // The name was readable although its data was not, so the entry stays in the image and can
        // be told apart from a value that was never written.
        const RegValue* value = result.image.FindValue(kKey, c.unusable);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->type, kRegNone);
        EXPECT_TRUE(value->data.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RegMalformedTest,
    ::testing::Values(
        MalformedCase{"DwordTooLong", kSection + "\"Port\"=dword:0000000001\r\n\"ZELMouse\"=dword:1\r\n", 4, "ZELMouse",
                      "Port"},
        MalformedCase{"DwordNotHex", kSection + "\"Port\"=dword:12g4\r\n\"ZELMouse\"=dword:1\r\n", 4, "ZELMouse",
                      "Port"},
        MalformedCase{"DwordEmpty", kSection + "\"Port\"=dword:\r\n\"ZELMouse\"=dword:1\r\n", 4, "ZELMouse"},
        MalformedCase{"UnclosedName", kSection + "\"Port=dword:1\r\n\"ZELMouse\"=dword:1\r\n", 4, "ZELMouse"},
        MalformedCase{"NoEqualsSign", kSection + "\"Port\" dword:1\r\n\"ZELMouse\"=dword:1\r\n", 4, "ZELMouse"},
        MalformedCase{"UnknownType", kSection + "\"Port\"=qword:1\r\n\"ZELMouse\"=dword:1\r\n", 4, "ZELMouse", "Port"},
        MalformedCase{"BadHexByte", kSection + "\"B\"=hex:1,zz\r\n\"ZELMouse\"=dword:1\r\n", 4, "ZELMouse"},
        MalformedCase{"UnclosedString", kSection + "\"S\"=\"abc\r\n\"ZELMouse\"=dword:1\r\n", 4, "ZELMouse", "S"},
        MalformedCase{"TextAfterString", kSection + "\"S\"=\"abc\" x\r\n\"ZELMouse\"=dword:1\r\n", 4, "ZELMouse"},
        MalformedCase{"StrayText", kSection + "Port=5\r\n\"ZELMouse\"=dword:1\r\n", 4, "ZELMouse"},
        MalformedCase{"ValueBeforeAnyKey", "\"Port\"=dword:1\r\n" + kSection + "\"ZELMouse\"=dword:1\r\n", 3,
                      "ZELMouse"},
        MalformedCase{"UnclosedKeyLine", "[HKEY_LOCAL_MACHINE\\SYSTEM\r\n" + kSection + "\"ZELMouse\"=dword:1\r\n", 3,
                      "ZELMouse"},
        // The values of a key that cannot be read are skipped without a report each.
        MalformedCase{"UnknownRoot",
                      "[HKEY_NOWHERE\\X]\r\n\"A\"=dword:1\r\n\"B\"=dword:2\r\n" + kSection + "\"ZELMouse\"=dword:1\r\n",
                      3, "ZELMouse"},
        MalformedCase{"EmptyKeyName",
                      "[HKEY_LOCAL_MACHINE\\\\SYSTEM]\r\n\"A\"=dword:1\r\n" + kSection + "\"ZELMouse\"=dword:1\r\n", 3,
                      "ZELMouse"}),
    [](const auto& info) { return std::string(info.param.name); });

// The four inputs are a file starting directly with a key, a header with another version number,
// an empty file and text with a big-endian byte order mark. The last one passes its length of 4
// because it contains a zero byte, at which a plain C string would end after two bytes.
TEST(RegFile, AFileWithoutAHeaderDescribesNothing) {
    for (const std::string& file : {std::string("[") + kKey + "]\r\n\"Port\"=dword:1\r\n",
                                    test::Utf16LeWithBom("Windows Registry Editor Version 4.00\r\n" + kSection),
                                    std::string(), std::string("\xFE\xFF\x00R", 4)}) {
        RegParseResult result = Parse(file);
        EXPECT_FALSE(result.recognised);
        ASSERT_EQ(result.diagnostics.size(), 1u);
        EXPECT_EQ(result.image.KeyCount(), 0u);
    }
}

TEST(RegFile, AnOddTrailingByteIsReportedAndTheFileStillRead) {
    RegParseResult result = Parse(Version5(kSection + "\"Port\"=dword:7\r\n") + "\x41");
    ASSERT_TRUE(result.recognised);
    ASSERT_EQ(result.diagnostics.size(), 1u);
    EXPECT_EQ(result.diagnostics[0].line, 0u);
    EXPECT_NE(result.image.FindValue(kKey, "Port"), nullptr);
}

TEST(RegFile, AKeyExistsWhenItOrASubkeyIsWrittenButNotItsPluralSibling) {
    // Names must be compared up to a backslash and not as plain prefixes: "Parameters" does not
    // make "Parameter" exist, nor does "SYSTEM" make "SYS" exist. Writing the Deeper subkey, on
    // the other hand, brings all keys above it into being.
    RegParseResult plural = Parse(Version5(std::string("[") + kKey + "s]\r\n\"Port\"=dword:1\r\n"));
    EXPECT_FALSE(plural.image.HasKey(kKey));
    RegParseResult sub = Parse(Version5(std::string("[") + kKey + "\\Deeper]\r\n"));
    EXPECT_TRUE(sub.image.HasKey(kKey));
    EXPECT_TRUE(sub.image.HasKey("HKEY_LOCAL_MACHINE\\SYSTEM"));
    EXPECT_FALSE(sub.image.HasKey("HKEY_LOCAL_MACHINE\\SYS"));
}

TEST(RegFile, ArbitraryBytesNeverBreakTheReader) {
    // The fixed seed makes each run try the same files, so a failure can be repeated.
    std::mt19937 random(20240601);
    // One seed is UTF-16 with a continued hex line, the other plain bytes with escapes and
    // deletions, so the edits hit both decoders. Even rounds take the first.
    const std::string seeds[] = {Version5(kSection + "\"Port\"=dword:000013ec\r\n\"B\"=hex:01,\\\r\n02\r\n"),
                                 "REGEDIT4\n" + kSection + "\"S\"=\"a\\\\b\"\n@=-\n[-" + kKey + "]\n"};
    for (int round = 0; round < 3000; ++round) {
        std::string file = seeds[round % 2];
        const int edits = 1 + static_cast<int>(random() % 8);
        // Erasing can empty the file, and the modulo by its size would then divide by zero.
        for (int e = 0; e < edits && !file.empty(); ++e) {
            const std::size_t at = random() % file.size();
            switch (random() % 3) {
                case 0:
                    file[at] = static_cast<char>(random());
                    break;
                case 1:
                    // Near the end fewer bytes may be left than asked for; erase stops at the end
                    // of the string.
                    file.erase(at, 1 + random() % 4);
                    break;
                default:
                    // The literal holds 11 characters that mean something in the format, so the
                    // index 0 to 10 never reaches its terminating zero.
                    file.insert(at, 1, "\"\\[]=:,-@\r\n"[random() % 11]);
                    break;
            }
        }
        RegParseResult result = Parse(file);
        // An edit may have destroyed the header, so recognised is not checked. The test asks that
        // the parser returns and that each report has a text.
        for (const auto& d : result.diagnostics) EXPECT_FALSE(d.message.empty());
    }
}

}  // namespace
}  // namespace zel::posix
