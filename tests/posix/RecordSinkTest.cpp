// The daemon's record sink (--input record:FILE) and its US English keyboard:
// the key table's records reach the file as lines, in delivery order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "keys/KeyTable.h"
#include "keys/MouseSettings.h"
#include "platform/posix/desktop/FixedUsKeyboard.h"
#include "platform/posix/desktop/RecordSink.h"
#include "platform/sim/SimPlatform.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace zel::test {
namespace {

// Feeds input records to a RecordSink, first by hand and then through CKeyTable, and compares the
// lines of the file with the expected text. Spec turns an option string into the InputSpec that
// the sink's constructor takes, and fails the calling test if the option does not parse. The
// constructor opens and empties the file, and Delivers tells whether that worked. The tests read
// the file while the sink is still alive, so each record must be readable there as soon as
// SendInput returns.
posix::InputSpec Spec(const std::string& option) {
    posix::InputSpec spec;
    std::string error;
    EXPECT_TRUE(posix::ParseInputSpec(option, &spec, &error)) << error;
    return spec;
}

TEST(RecordSink, ParsesTheInputOption) {
    posix::InputSpec spec;
    std::string error;
    ASSERT_TRUE(posix::ParseInputSpec("record:/run/x.rec", &spec, &error));
    EXPECT_EQ(spec.kind, posix::InputSpec::Kind::Record);
    EXPECT_EQ(spec.recordPath, "/run/x.rec");
    EXPECT_FALSE(posix::ParseInputSpec("record:", &spec, &error));
    // "recorder" shares the first six letters but has no colon, so matching "record" alone would
    // accept too much.
    EXPECT_FALSE(posix::ParseInputSpec("recorder", &spec, &error));
    EXPECT_NE(error.find("record:FILE"), std::string::npos) << error;
}

TEST(RecordSink, WritesOneLinePerRecordInOrder) {
    // Declared before the sink so that it is destroyed after it, and the directory outlives the
    // sink's use of the file.
    TempDir dir;
    const std::string file = dir.File("input.rec");
    posix::RecordSink input(Spec("record:" + file));
    ASSERT_TRUE(input.Delivers());
    InputRecord key;
    key.type = kInputKeyboard;
    key.ki.wVk = 0x41;
    key.ki.wScan = 0x1E;
    InputRecord move;
    move.type = kInputMouse;
    move.mi.dx = -3;
    move.mi.dwFlags = kMouseeventfMove;
    const DesktopHandle desktop = input.OpenInputDesktop(0, false, kInputDesktopAccess);
    EXPECT_FALSE(desktop == DesktopHandle::Null());
    EXPECT_TRUE(input.SetThreadDesktop(desktop));
    EXPECT_EQ(input.SendInput(1, &key), 1u);
    EXPECT_EQ(input.SendInput(1, &move), 1u);
    // Movement is written as signed decimal and flags as four hex digits. Members the test never
    // set, such as dy, must come out as zero.
    EXPECT_EQ(ReadLines(file), (std::vector<std::string>{"key vk=0x41 scan=0x001e flags=0x0000",
                                                         "mouse dx=-3 dy=0 data=0 flags=0x0001"}));
}

TEST(RecordSink, StartsTheFileAfresh) {
    TempDir dir;
    const std::string file = dir.File("input.rec");
    { std::ofstream(file) << "old line\n"; }
    posix::RecordSink input(Spec("record:" + file));
    // Nothing has been sent yet, so construction alone must have removed the old line.
    EXPECT_TRUE(ReadLines(file).empty());
}

TEST(RecordSink, UnopenableFileSaysWhyAndNothingIsDelivered) {
    posix::RecordSink input(Spec("record:/nonexistent-dir/input.rec"));
    EXPECT_FALSE(input.Delivers());
    EXPECT_NE(input.OpenError().find("/nonexistent-dir/input.rec"), std::string::npos) << input.OpenError();
    EXPECT_TRUE(input.OpenInputDesktop(0, false, kInputDesktopAccess) == DesktopHandle::Null());
    InputRecord key;
    EXPECT_EQ(input.SendInput(1, &key), 0u);
}

TEST(RecordKeyboard, UsEnglishAndNoKeyDown) {
    posix::FixedUsKeyboard keyboard;
    const KeyboardLayout layout = keyboard.GetKeyboardLayout(0);
    EXPECT_TRUE(layout == kLayoutUsEnglish);
    // The low byte 0x32 is the key "2" and the high byte 1 means Shift, since "@" is Shift+2 on a
    // US keyboard.
    EXPECT_EQ(static_cast<std::uint16_t>(keyboard.VkKeyScanEx('@', layout)), 0x132);
    EXPECT_EQ(keyboard.MapVirtualKeyEx(0x5A, 0, layout), 0x2Cu);
    for (int vk : {kVkShift, kVkCapital, kVkNumLock}) EXPECT_EQ(keyboard.GetKeyState(vk), 0);
    std::uint32_t process = 99;
    EXPECT_EQ(keyboard.GetWindowThreadProcessId(keyboard.GetForegroundWindow(), &process), 0u);
}

// The key table over the record sink and the record keyboard: what the
// daemon writes for pendant keys.
TEST(RecordSink, KeyTableRecordsWithTheUsLayout) {
    TempDir dir;
    const std::string file = dir.File("input.rec");
    sim::SimPlatform sim;
    posix::RecordSink input(Spec("record:" + file));
    posix::FixedUsKeyboard keyboard;
    // The members are filled by position: the sink and the fixed keyboard take the sixth and
    // seventh places, the rest is simulated.
    Platform platform{sim.threads, sim.queue,    sim.timers,   sim.devices,   sim.sockets, input,
                      keyboard,    sim.settings, sim.eventLog, sim.processes, sim.clock,   sim.serviceManager};
    CMouseSettings mouse(sim.settings);
    // Each key below is a pair of bytes, the release being the press with 0x80 added: 0x4E, then
    // 0xCE.
    CKeyTable table(platform, mouse);
    // shift tap, a, symbol tap, q (!), Num Lock off: code 32 is Home, key switch on.
    for (std::uint8_t byte : {0x4E, 0xCE, 0x3F, 0xBF, 0x39, 0xB9, 0x2F, 0xAF, 0x20, 0xA0}) table.Dispatch(byte);
    table.SetKeySwitch(true);
    // Shift and symbol taps write nothing themselves; they wrap the next key in Shift. A release
    // adds 0x80 to the scan code and 0x0002 to the flags, so 0x1e becomes 0x9e. Home also carries
    // 0x0001, giving 0x0003 on release. That makes four lines for a, four for q, two for Home and
    // one for the key switch.
    EXPECT_EQ(ReadLines(file), (std::vector<std::string>{
                                   "key vk=0x10 scan=0x002a flags=0x0000",
                                   "key vk=0x41 scan=0x001e flags=0x0000",
                                   "key vk=0x41 scan=0x009e flags=0x0002",
                                   "key vk=0x10 scan=0x00aa flags=0x0002",
                                   "key vk=0x10 scan=0x002a flags=0x0000",
                                   "key vk=0x31 scan=0x0002 flags=0x0000",
                                   "key vk=0x31 scan=0x0082 flags=0x0002",
                                   "key vk=0x10 scan=0x00aa flags=0x0002",
                                   "key vk=0x24 scan=0x0047 flags=0x0001",
                                   "key vk=0x24 scan=0x00c7 flags=0x0003",
                                   "key vk=0xe9 scan=0x0000 flags=0x0000",
                               }));
}

}  // namespace
}  // namespace zel::test
