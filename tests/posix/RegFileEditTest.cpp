// Setting one dword in a .reg file's text: every other line stays as it was,
// and the result reads back through the parser as the old file with that one
// value set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/posix/service/RegFileEdit.h"
#include "tests/support/Settings.h"

namespace zel::posix {
namespace {

constexpr const char* kKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameter";
const std::string kHeader = "Windows Registry Editor Version 5.00\n";
const std::string kSection = std::string("[") + kKey + "]\n";

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string Text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::optional<std::uint32_t> DwordIn(const std::vector<std::uint8_t>& bytes, const char* name) {
    const RegParseResult parsed = ParseRegFile(bytes);
    const RegValue* value = parsed.image.FindValue(kKey, name);
    if (!parsed.diagnostics.empty() || value == nullptr || value->type != 4 || value->data.size() != 4) {
        return std::nullopt;
    }
    return value->data[0] | value->data[1] << 8 | value->data[2] << 16 |
           static_cast<std::uint32_t>(value->data[3]) << 24;
}

struct EditCase {
    const char* label;
    std::string before;
    const char* name;
    std::uint32_t value;
    std::string after;
};

std::vector<EditCase> Cases() {
    return {
        {"replaces_the_line_in_place_keeping_comments",
         kHeader + "\n; the peer's port\n" + kSection +
             "; port\n\"Port\"=dword:000013ec\n; mouse\n\"ZELMouse\"=dword:0\n",
         "Port", 6000,
         kHeader + "\n; the peer's port\n" + kSection +
             "; port\n\"Port\"=dword:00001770\n; mouse\n\"ZELMouse\"=dword:0\n"},
        {"name_in_other_case_and_indent_kept", kHeader + kSection + "  \"port\" = dword:1\n", "Port", 2,
         kHeader + kSection + "  \"Port\"=dword:00000002\n"},
        {"the_last_of_two_lines_is_the_one_that_counts",
         kHeader + kSection + "\"Port\"=dword:1\n" + kSection + "\"Port\"=dword:2\n", "Port", 3,
         kHeader + kSection + "\"Port\"=dword:1\n" + kSection + "\"Port\"=dword:00000003\n"},
        {"a_new_value_after_its_commented_out_example",
         kHeader + kSection + "; who may connect\n;\"PeerAddress\"=dword:c0a80007\n;\n\"Port\"=dword:1\n",
         "PeerAddress", 0x0A000007,
         kHeader + kSection +
             "; who may "
             "connect\n;\"PeerAddress\"=dword:c0a80007\n\"PeerAddress\"=dword:0a000007\n;\n\"Port\"=dword:1\n"},
        {"a_new_value_at_the_end_of_the_last_section_before_blank_lines",
         kHeader + kSection + "\"Port\"=dword:1\n; end\n\n", "ZELMouse", 1,
         kHeader + kSection + "\"Port\"=dword:1\n; end\n\"ZELMouse\"=dword:00000001\n\n"},
        {"a_new_value_after_the_last_value_when_another_section_follows",
         kHeader + kSection + "\"Port\"=dword:1\n\n; other\n[HKEY_LOCAL_MACHINE\\Other]\n\"A\"=dword:1\n", "ZELMouse",
         1,
         kHeader + kSection +
             "\"Port\"=dword:1\n\"ZELMouse\"=dword:00000001\n\n; other\n[HKEY_LOCAL_MACHINE\\Other]\n\"A\"=dword:1\n"},
        {"a_missing_section_goes_at_the_end", kHeader + "\n; nothing yet", "Port", 5100,
         kHeader + "\n; nothing yet\n\n" + kSection + "\"Port\"=dword:000013ec\n"},
        {"a_deleted_key_voids_the_lines_before_it",
         kHeader + kSection + "\"Port\"=dword:1\n[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet]\n", "Port", 2,
         kHeader + kSection + "\"Port\"=dword:1\n[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet]\n\n" + kSection +
             "\"Port\"=dword:00000002\n"},
        {"a_hex_value_over_several_lines_is_replaced_whole",
         kHeader + kSection + "\"Port\"=hex(4):ec,13,\\\n  00,00\n\"ZELMouse\"=dword:1\n", "Port", 6000,
         kHeader + kSection + "\"Port\"=dword:00001770\n\"ZELMouse\"=dword:1\n"},
        {"a_string_value_becomes_a_dword", kHeader + kSection + "\"Port\"=\"5100\"\n", "Port", 5100,
         kHeader + kSection + "\"Port\"=dword:000013ec\n"},
        {"crlf_line_ends_and_a_last_line_without_one",
         "REGEDIT4\r\n\r\n[" + std::string(kKey) + "]\r\n\"Port\"=dword:1", "ZELMouse", 1,
         "REGEDIT4\r\n\r\n[" + std::string(kKey) + "]\r\n\"Port\"=dword:1\r\n\"ZELMouse\"=dword:00000001\r\n"},
        {"the_key_in_other_case_is_the_key",
         kHeader +
             "[hkey_local_machine\\system\\currentcontrolset\\services\\zelservice\\parameter]\n\"Port\"=dword:1\n",
         "Port", 2,
         kHeader + "[hkey_local_machine\\system\\currentcontrolset\\services\\zelservice\\parameter]\n"
                   "\"Port\"=dword:00000002\n"},
    };
}

TEST(RegFileEdit, SetsTheValueAndKeepsEveryOtherLine) {
    for (const EditCase& c : Cases()) {
        SCOPED_TRACE(c.label);
        std::string error;
        const auto edit = SetRegDword(Bytes(c.before), kKey, c.name, c.value, &error);
        ASSERT_TRUE(edit) << error;
        EXPECT_EQ(Text(edit->bytes), c.after);
        EXPECT_EQ(DwordIn(edit->bytes, c.name), c.value);
    }
}

TEST(RegFileEdit, ReportsTheValueBefore) {
    std::string error;
    auto edit = SetRegDword(Bytes(kHeader + kSection + "\"Port\"=dword:13ec\n"), kKey, "PORT", 1, &error);
    ASSERT_TRUE(edit && edit->before) << error;
    EXPECT_EQ(edit->before->type, 4u);
    EXPECT_EQ(edit->before->data, (std::vector<std::uint8_t>{0xEC, 0x13, 0, 0}));
    edit = SetRegDword(Bytes(kHeader + kSection), kKey, "Port", 1, &error);
    ASSERT_TRUE(edit) << error;
    EXPECT_FALSE(edit->before);
}

// The registry editor's own export: UTF-16LE with a byte-order mark, CR LF.
TEST(RegFileEdit, KeepsAUtf16FileUtf16) {
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n; Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x82\xAC\r\n[" +
        std::string(kKey) + "]\r\n\"Port\"=dword:000013ec\r\n";
    const std::string bytes = zel::test::Utf16LeWithBom(text);
    std::string error;
    const auto edit = SetRegDword(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), kKey, "Port", 6000, &error);
    ASSERT_TRUE(edit) << error;
    std::string expected = text;
    expected.replace(expected.find("000013ec"), 8, "00001770");
    EXPECT_EQ(Text(edit->bytes), zel::test::Utf16LeWithBom(expected));
    EXPECT_EQ(DwordIn(edit->bytes, "Port"), 6000u);
}

// Other values, other keys and deleted values read the same after the edit.
TEST(RegFileEdit, RoundTripLeavesEveryOtherValueAlone) {
    const std::string before = kHeader + kSection + "\"Port\"=dword:1\n\"Name\"=\"text\"\n\"Gone\"=-\n" +
                               "[HKEY_LOCAL_MACHINE\\Other]\n\"Port\"=dword:7\n";
    std::string error;
    const auto edit = SetRegDword(Bytes(before), kKey, "Port", 9, &error);
    ASSERT_TRUE(edit) << error;
    const RegParseResult old = ParseRegFile(Bytes(before));
    const RegParseResult now = ParseRegFile(edit->bytes);
    EXPECT_TRUE(now.diagnostics.empty());
    EXPECT_EQ(DwordIn(edit->bytes, "Port"), 9u);
    for (const char* path : {kKey, "HKEY_LOCAL_MACHINE\\Other"}) {
        for (const RegValue* value : old.image.ValuesOf(path)) {
            if (std::string(path) == kKey && value->name == "Port") continue;
            const RegValue* kept = now.image.FindValue(path, value->name);
            ASSERT_NE(kept, nullptr) << value->name;
            EXPECT_EQ(kept->type, value->type);
            EXPECT_EQ(kept->data, value->data);
        }
    }
    EXPECT_EQ(now.image.FindValue("HKEY_LOCAL_MACHINE\\Other", "Port")->data[0], 7);
}

TEST(RegFileEdit, RefusesAFileTheServiceWouldNotTake) {
    struct Refusal {
        const char* label;
        std::string text;
        const char* mentions;
    };
    const Refusal refusals[] = {
        {"not_a_registry_file", "Port=5100\n", "not a registry file"},
        {"a_line_that_does_not_read", kHeader + kSection + "\"Port\"=dword:1\nPort is 5100\n", "line 4: neither"},
        {"an_unknown_root", kHeader + "[HKEY_NOWHERE\\x]\n", "line 2: unknown root key"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.label);
        std::string error;
        EXPECT_FALSE(SetRegDword(Bytes(r.text), kKey, "Port", 1, &error));
        EXPECT_NE(error.find(r.mentions), std::string::npos) << error;
    }
}

TEST(RegFileEdit, ANewFileHasTheHeaderTheKeyAndTheValue) {
    const auto bytes = NewRegFile(kKey, "Port", 6000);
    EXPECT_EQ(Text(bytes), kHeader + "\n" + kSection + "\"Port\"=dword:00001770\n");
    EXPECT_EQ(DwordIn(bytes, "Port"), 6000u);
}

}  // namespace
}  // namespace zel::posix
