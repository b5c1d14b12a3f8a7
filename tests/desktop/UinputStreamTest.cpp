// The uinput backend on the byte stream it writes: the two devices are pipes,
// the set-up ioctls are recorded, and the struct input_event stream is read
// back from the pipes.
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/posix/desktop/UinputInput.h"

namespace zel::posix {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Checks which events the uinput backend writes and which ioctls it makes, without a real device.
// Create hands over the write ends of two pipes and an ioctl function that records its calls and
// can fail a chosen request; input is null before it has run. Send then passes records one by one,
// and Drain turns what waits in a pipe back into events, leaving it empty. The parameterised
// fixtures build on the same set-up with tables of keys, of records to drop and of failing set-up
// steps.
struct Event {
    std::uint16_t type;
    std::uint16_t code;
    std::int32_t value;
    friend bool operator==(const Event&, const Event&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Event& e) {
        return os << "{" << e.type << "," << e.code << "," << e.value << "}";
    }
};

constexpr Event Syn{EV_SYN, SYN_REPORT, 0};
// Serves for mouse buttons too, as Linux sends both as EV_KEY. The value is 1 for a press, 0 for a
// release and 2 for a repeat.
Event K(std::uint16_t code, std::int32_t value) { return {EV_KEY, code, value}; }
Event R(std::uint16_t code, std::int32_t value) { return {EV_REL, code, value}; }

struct IoctlCall {
    int fd;
    unsigned long request;
    std::uintptr_t value;  // the int argument, for the UI_SET_* calls
    std::string name;      // for UI_DEV_SETUP
    std::uint16_t bustype = 0;
};

// The destructor closes just the read end, because Create gives the write end to a UniqueFd.
// O_NONBLOCK lets Drain stop at an empty pipe and the fill loop of the failed-write test stop at a
// full one, where a blocking pipe would hang the test.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
    }
};

// Nothing is added for a release: the caller sets both bit 7 of the scan code and the key-up flag,
// as in Key('A', 0x9E, Up).
InputRecord Key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
    InputRecord r;
    r.type = kInputKeyboard;
    r.ki = KeyboardInput();
    r.ki.wVk = vk;
    r.ki.wScan = scan;
    r.ki.dwFlags = flags;
    return r;
}

InputRecord Mouse(std::int32_t dx, std::int32_t dy, std::uint32_t flags) {
    InputRecord r;
    r.type = kInputMouse;
    r.mi.dx = dx;
    r.mi.dy = dy;
    r.mi.dwFlags = flags;
    return r;
}

class UinputStream : public ::testing::Test {
protected:
    // failing is the request number that is to fail; the default 0 is none of the requests used
    // here.
    void Create(unsigned long failing = 0) {
        keyboardFd = keyboard.write;
        mouseFd = mouse.write;
        auto ioctl = [this, failing](int fd, unsigned long request, std::uintptr_t arg) {
            IoctlCall call{fd, request, arg, {}};
            // For this request the argument is a pointer to a structure of the caller, so name and
            // bus type are copied during the call and the pointer is not kept.
            if (request == UI_DEV_SETUP) {
                const auto* setup = reinterpret_cast<const uinput_setup*>(arg);
                call.name = setup->name;
                call.bustype = setup->id.bustype;
                call.value = 0;
            }
            // Recorded before the failure is decided, so a failed call is in the list too; the
            // set-up failure test allows for that.
            calls.push_back(call);
            if (request == failing) {
                errno = EINVAL;
                return -1;
            }
            return 0;
        };
        input = CreateUinputInput(
            UniqueFd(keyboard.write), UniqueFd(mouse.write), ioctl, nullptr,
            [this](const std::string& line) { debug.push_back(line); }, &error);
    }

    std::uint32_t Send(std::initializer_list<InputRecord> records) {
        std::uint32_t sent = 0;
        for (const InputRecord& r : records) sent += input->SendInput(1, &r);
        return sent;
    }

    static std::vector<Event> Drain(int fd) {
        std::vector<Event> events;
        input_event e;
        // Ends on the error an empty non-blocking pipe gives, or on a piece shorter than one
        // event. The time stamp is not kept, so it plays no part in the comparisons.
        while (::read(fd, &e, sizeof e) == static_cast<ssize_t>(sizeof e)) {
            events.push_back({e.type, e.code, e.value});
        }
        return events;
    }

    std::vector<std::uintptr_t> Bits(int fd, unsigned long request) const {
        std::vector<std::uintptr_t> bits;
        for (const IoctlCall& c : calls) {
            if (c.fd == fd && c.request == request) bits.push_back(c.value);
        }
        return bits;
    }

    // Leaves out other requests but keeps the call order, so a set-up after creation or a second
    // creation shows up in the result.
    std::vector<unsigned long> Requests(int fd, std::initializer_list<unsigned long> only) const {
        std::vector<unsigned long> out;
        for (const IoctlCall& c : calls) {
            if (c.fd != fd) continue;
            for (unsigned long r : only) {
                if (c.request == r) out.push_back(r);
            }
        }
        return out;
    }

    Pipe keyboard;
    Pipe mouse;
    int keyboardFd = -1;
    int mouseFd = -1;
    std::vector<IoctlCall> calls;
    std::vector<std::string> debug;
    std::string error;
    // Declared last and so destroyed first: the sink still writes releases and makes ioctls while
    // it goes, and needs the open read ends and the vectors above.
    std::unique_ptr<IInput> input;
};

TEST_F(UinputStream, KeyboardDeviceAnnouncesEveryMappedKeyThenIsCreated) {
    Create();
    ASSERT_NE(input, nullptr) << error;
    EXPECT_THAT(Bits(keyboardFd, UI_SET_EVBIT), ElementsAre(EV_KEY));
    const std::vector<std::uintptr_t> keys = Bits(keyboardFd, UI_SET_KEYBIT);
    // The kernel ignores events for codes a device has not announced, so a key missing here would
    // be lost without an error. The sample takes a letter, modifiers, cursor and number pad keys,
    // high function keys and special keys.
    for (std::uint16_t code : {KEY_A, KEY_ENTER, KEY_LEFTCTRL, KEY_LEFTALT, KEY_RIGHTALT, KEY_UP, KEY_KP7, KEY_DELETE,
                               KEY_F13, KEY_F24, KEY_PROG1, KEY_SETUP, KEY_SHOP}) {
        EXPECT_THAT(keys, Contains(code)) << code;
    }
    EXPECT_THAT(keys, Not(Contains(BTN_LEFT)));
    // Set-up before creation, creation once.
    EXPECT_THAT(Requests(keyboardFd, {UI_DEV_SETUP, UI_DEV_CREATE}), ElementsAre(UI_DEV_SETUP, UI_DEV_CREATE));
    // calls holds both devices, so this says that the very last call of the whole set-up is a
    // creation.
    EXPECT_EQ(calls.back().request, static_cast<unsigned long>(UI_DEV_CREATE));
    for (const IoctlCall& c : calls) {
        if (c.request == UI_DEV_SETUP && c.fd == keyboardFd) {
            EXPECT_EQ(c.name, kUinputKeyboardName);
            EXPECT_EQ(c.bustype, BUS_VIRTUAL);
        }
    }
}

TEST_F(UinputStream, MouseDeviceHasThreeButtonsAndRelativeAxes) {
    Create();
    ASSERT_NE(input, nullptr) << error;
    EXPECT_THAT(Bits(mouseFd, UI_SET_EVBIT), ElementsAre(EV_KEY, EV_REL));
    EXPECT_THAT(Bits(mouseFd, UI_SET_KEYBIT), ElementsAre(BTN_LEFT, BTN_RIGHT, BTN_MIDDLE));
    // No wheel axis is announced, in step with the wheel record being dropped in the table of drop
    // cases.
    EXPECT_THAT(Bits(mouseFd, UI_SET_RELBIT), ElementsAre(REL_X, REL_Y));
    EXPECT_THAT(Requests(mouseFd, {UI_DEV_SETUP, UI_DEV_CREATE}), ElementsAre(UI_DEV_SETUP, UI_DEV_CREATE));
}

TEST_F(UinputStream, DevicesAreDestroyedWithTheSink) {
    Create();
    ASSERT_NE(input, nullptr) << error;
    input.reset();
    EXPECT_THAT(Requests(keyboardFd, {UI_DEV_DESTROY}), ElementsAre(UI_DEV_DESTROY));
    EXPECT_THAT(Requests(mouseFd, {UI_DEV_DESTROY}), ElementsAre(UI_DEV_DESTROY));
}

class UinputSetupFailure : public UinputStream, public ::testing::WithParamInterface<unsigned long> {};

TEST_P(UinputSetupFailure, GivesNoSinkAndSaysWhy) {
    Create(GetParam());
    EXPECT_EQ(input, nullptr);
    EXPECT_THAT(error, HasSubstr("uinput set-up failed"));
    // A device created before the failure is destroyed again, one that was
    // never created is not.
    for (int fd : {keyboardFd, mouseFd}) {
        // The recorded creations include a failed one, so when creation itself fails one is taken
        // off for the keyboard: 1 - 1 = 0 destructions expected. The mouse gets nothing taken off,
        // so no creation may have been tried on it by then. If a mouse step fails after the
        // keyboard was created, the keyboard must be destroyed once.
        const auto created = Requests(fd, {UI_DEV_CREATE}).size() - (GetParam() == UI_DEV_CREATE && fd == keyboardFd);
        EXPECT_EQ(Requests(fd, {UI_DEV_DESTROY}).size(), created) << (fd == keyboardFd ? "keyboard" : "mouse");
    }
}

INSTANTIATE_TEST_SUITE_P(EachSetupStep, UinputSetupFailure,
                         ::testing::Values(UI_SET_EVBIT, UI_SET_KEYBIT, UI_SET_RELBIT, UI_DEV_SETUP, UI_DEV_CREATE));

// vk, scan and flags make the record; code and value are the event expected for it. A scan of 0
// leaves the virtual key to find the key by.
struct KeyCase {
    const char* name;
    std::uint16_t vk;
    std::uint16_t scan;
    std::uint32_t flags;
    std::uint16_t code;
    std::int32_t value;
};

class UinputKeys : public UinputStream, public ::testing::WithParamInterface<KeyCase> {};

// Each case starts with a new sink, so a release here has no press before it and must still be
// written.
TEST_P(UinputKeys, RecordBecomesOneKeyEvent) {
    const KeyCase& c = GetParam();
    Create();
    ASSERT_NE(input, nullptr) << error;
    EXPECT_EQ(Send({Key(c.vk, c.scan, c.flags)}), 1u);
    EXPECT_THAT(Drain(keyboard.read), ElementsAre(K(c.code, c.value), Syn));
    EXPECT_THAT(Drain(mouse.read), IsEmpty());
    EXPECT_THAT(debug, IsEmpty());
}

constexpr std::uint32_t Ext = kKeyeventfExtendedKey;
constexpr std::uint32_t Up = kKeyeventfKeyUp;

// The scan code decides, not the virtual key: 'Z' at scan 0x15 gives KEY_Y, the key in that place.
// Bit 7 is no part of the position, so 0x9E and 0x1E both mean KEY_A.
INSTANTIATE_TEST_SUITE_P(
    ByScanCode, UinputKeys,
    ::testing::Values(KeyCase{"A_press", 'A', 0x1E, 0, KEY_A, 1},
                      KeyCase{"A_release_scan_with_bit7", 'A', 0x9E, Up, KEY_A, 0},
                      KeyCase{"german_Z_on_the_Y_position", 'Z', 0x15, 0, KEY_Y, 1},
                      KeyCase{"digit_one", '1', 0x02, 0, KEY_1, 1}, KeyCase{"return", 0x0D, 0x1C, 0, KEY_ENTER, 1},
                      KeyCase{"shift", 0x10, 0x2A, 0, KEY_LEFTSHIFT, 1},
                      KeyCase{"backspace", 0x08, 0x0E, 0, KEY_BACKSPACE, 1}, KeyCase{"F9", 0x78, 0x43, 0, KEY_F9, 1},
                      KeyCase{"F12", 0x7B, 0x58, 0, KEY_F12, 1}, KeyCase{"num_lock", 0x90, 0x45, 0, KEY_NUMLOCK, 1},
                      KeyCase{"numpad7_without_E0", 0x67, 0x47, 0, KEY_KP7, 1},
                      KeyCase{"oem_period_is_the_main_dot", 0xBE, 0x34, 0, KEY_DOT, 1},
                      KeyCase{"oem_102", 0xE2, 0x56, 0, KEY_102ND, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The extended flag picks another key for the same scan code: 0x47 is KEY_HOME with it and KEY_KP7
// without, 0x1C is KEY_KPENTER or KEY_ENTER. In up_release, 0xC8 less bit 7 is 0x48, which is
// KEY_UP.
INSTANTIATE_TEST_SUITE_P(
    ExtendedKeys, UinputKeys,
    ::testing::Values(KeyCase{"home_with_E0_is_not_numpad7", 0x24, 0x47, Ext, KEY_HOME, 1},
                      KeyCase{"up", 0x26, 0x48, Ext, KEY_UP, 1}, KeyCase{"up_release", 0x26, 0xC8, Ext | Up, KEY_UP, 0},
                      KeyCase{"left", 0x25, 0x4B, Ext, KEY_LEFT, 1}, KeyCase{"right", 0x27, 0x4D, Ext, KEY_RIGHT, 1},
                      KeyCase{"down", 0x28, 0x50, Ext, KEY_DOWN, 1}, KeyCase{"page_up", 0x21, 0x49, Ext, KEY_PAGEUP, 1},
                      KeyCase{"page_down", 0x22, 0x51, Ext, KEY_PAGEDOWN, 1},
                      KeyCase{"end", 0x23, 0x4F, Ext, KEY_END, 1}, KeyCase{"insert", 0x2D, 0x52, Ext, KEY_INSERT, 1},
                      KeyCase{"delete", 0x2E, 0x53, Ext, KEY_DELETE, 1},
                      KeyCase{"keypad_slash", 0x6F, 0x35, Ext, KEY_KPSLASH, 1},
                      KeyCase{"right_alt", 0xA5, 0x38, Ext, KEY_RIGHTALT, 1},
                      KeyCase{"keypad_enter", 0x0D, 0x1C, Ext, KEY_KPENTER, 1},
                      KeyCase{"left_windows", 0x5B, 0x5B, Ext, KEY_LEFTMETA, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// These go by virtual key, even where a scan code is given. Taken as a Linux number, 0x64 would be
// 100, KEY_RIGHTALT, instead of KEY_F13.
INSTANTIATE_TEST_SUITE_P(ByVirtualKey, UinputKeys,
                         ::testing::Values(KeyCase{"key_switch_oem_E9", 0xE9, 0, 0, KEY_SETUP, 1},
                                           KeyCase{"key_switch_release", 0xE9, 0, Up, KEY_SETUP, 0},
                                           KeyCase{"oem_92", 0x92, 0, 0, KEY_PROG1, 1},
                                           KeyCase{"window_key_symbol_oem_95", 0x95, 0, 0, KEY_PROG4, 1},
                                           KeyCase{"six_d_mouse_oem_96", 0x96, 0, 0, KEY_MACRO, 1},
                                           KeyCase{"oem_EA", 0xEA, 0, 0, KEY_DELETEFILE, 1},
                                           KeyCase{"oem_F5", 0xF5, 0, 0, KEY_SHOP, 1},
                                           // F13..F24 carry Windows scan codes that Linux numbers otherwise.
                                           KeyCase{"F13_scan_64", 0x7C, 0x64, 0, KEY_F13, 1},
                                           KeyCase{"F16_scan_67", 0x7F, 0x67, 0, KEY_F16, 1},
                                           KeyCase{"F22_scan_6D", 0x85, 0x6D, 0, KEY_F22, 1},
                                           KeyCase{"F24_scan_76", 0x87, 0x76, 0, KEY_F24, 1},
                                           KeyCase{"oem_with_stray_extended_flag", 0xEB, 0, Ext, KEY_CLOSECD, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct DropCase {
    const char* name;
    InputRecord record;
};

class UinputDrops : public UinputStream, public ::testing::WithParamInterface<DropCase> {};

// A dropped record is visible twice: SendInput counts 0 for it, and exactly one debug line names
// the drop.
TEST_P(UinputDrops, UnmappableRecordIsDroppedWithADebugLine) {
    Create();
    ASSERT_NE(input, nullptr) << error;
    EXPECT_EQ(Send({GetParam().record}), 0u);
    EXPECT_THAT(Drain(keyboard.read), IsEmpty());
    EXPECT_THAT(Drain(mouse.read), IsEmpty());
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_THAT(debug[0], HasSubstr("dropped"));
}

InputRecord OfType(std::uint32_t type) {
    InputRecord r;
    r.type = type;
    return r;
}

// Several are near misses of mapped input: extended 0x1E must not fall back to KEY_A, and an
// absolute move is dropped whole although the move flag is set. 0x0006 is the Unicode flag 0x0004
// with key-up 0x0002 added.
INSTANTIATE_TEST_SUITE_P(Cases, UinputDrops,
                         ::testing::Values(DropCase{"no_scan_code_no_table_entry", Key(0x97, 0, 0)},
                                           DropCase{"unknown_virtual_key_FF", Key(0xFF, 0, 0)},
                                           DropCase{"scan_code_without_key", Key(0x41, 0x55, 0)},
                                           DropCase{"extended_scan_without_key", Key(0x41, 0x1E, Ext)},
                                           DropCase{"unicode_record", Key(0, 0x41, 0x0004)},
                                           DropCase{"unicode_release", Key(0, 0x41, 0x0006)},
                                           DropCase{"scancode_flag", Key(0, 0x1E, 0x0008)},
                                           DropCase{"wheel", Mouse(0, 0, 0x0800)},
                                           DropCase{"absolute_move", Mouse(100, 100, kMouseeventfMove | 0x8000)},
                                           DropCase{"x_button", Mouse(0, 0, 0x0080)},
                                           DropCase{"hardware_record", OfType(2)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UinputStream, MouseMovesAreRelativeAndOnlyNonZeroAxesAreWritten) {
    Create();
    ASSERT_NE(input, nullptr) << error;
    EXPECT_EQ(Send({Mouse(-3, 0, kMouseeventfMove), Mouse(0, 1, kMouseeventfMove), Mouse(10, -10, kMouseeventfMove)}),
              3u);
    // A zero axis is left out: (-3, 0) writes REL_X alone, while (10, -10) writes both axes before
    // a single Syn.
    EXPECT_THAT(Drain(mouse.read), ElementsAre(R(REL_X, -3), Syn, R(REL_Y, 1), Syn, R(REL_X, 10), R(REL_Y, -10), Syn));
    EXPECT_THAT(Drain(keyboard.read), IsEmpty());
}

TEST_F(UinputStream, MouseButtonsGoToTheMouseDevice) {
    Create();
    ASSERT_NE(input, nullptr) << error;
    Send({Mouse(0, 0, kMouseeventfLeftDown), Mouse(0, 0, kMouseeventfLeftUp), Mouse(0, 0, kMouseeventfRightDown),
          Mouse(0, 0, kMouseeventfRightUp), Mouse(0, 0, kMouseeventfMiddleDown), Mouse(0, 0, kMouseeventfMiddleUp)});
    EXPECT_THAT(Drain(mouse.read), ElementsAre(K(BTN_LEFT, 1), Syn, K(BTN_LEFT, 0), Syn, K(BTN_RIGHT, 1), Syn,
                                               K(BTN_RIGHT, 0), Syn, K(BTN_MIDDLE, 1), Syn, K(BTN_MIDDLE, 0), Syn));
}

// Both parts share one report, with the move ahead of the button so that the click belongs to the
// new position.
TEST_F(UinputStream, MoveAndButtonInOneRecordMoveFirst) {
    Create();
    ASSERT_NE(input, nullptr) << error;
    Send({Mouse(2, 3, kMouseeventfMove | kMouseeventfLeftDown)});
    EXPECT_THAT(Drain(mouse.read), ElementsAre(R(REL_X, 2), R(REL_Y, 3), K(BTN_LEFT, 1), Syn));
}

TEST_F(UinputStream, SecondPressOfAHeldKeyIsARepeat) {
    // The kernel drops a press of a key that is already down; a repeat passes.
    Create();
    ASSERT_NE(input, nullptr) << error;
    Send({Key('A', 0x1E, 0), Key('A', 0x1E, 0), Key('A', 0x9E, Up), Key('A', 0x1E, 0)});
    EXPECT_THAT(Drain(keyboard.read),
                ElementsAre(K(KEY_A, 1), Syn, K(KEY_A, 2), Syn, K(KEY_A, 0), Syn, K(KEY_A, 1), Syn));
}

TEST_F(UinputStream, KeysAndButtonsStillDownAreReleasedWhenTheSinkGoes) {
    Create();
    ASSERT_NE(input, nullptr) << error;
    Send({Key(0x10, 0x2A, 0), Key('A', 0x1E, 0), Mouse(0, 0, kMouseeventfLeftDown), Key('B', 0x30, 0),
          Key('B', 0xB0, Up)});
    Drain(keyboard.read);
    Drain(mouse.read);
    input.reset();
    // Latest press first, A before Shift, with one Syn for both. B was let go by its own record
    // and gets no second release.
    EXPECT_THAT(Drain(keyboard.read), ElementsAre(K(KEY_A, 0), K(KEY_LEFTSHIFT, 0), Syn));
    EXPECT_THAT(Drain(mouse.read), ElementsAre(K(BTN_LEFT, 0), Syn));
}

TEST_F(UinputStream, FailedWriteIsReportedAndLaterRecordsStillGo) {
    Create();
    ASSERT_NE(input, nullptr) << error;
    // Fill the keyboard pipe until a write would block.
    const std::vector<char> filler(4096, 0);
    // A write of 4096 bytes to a Linux pipe goes in whole or not at all, so the loop ends with no
    // room left for even one event.
    while (::write(keyboardFd, filler.data(), filler.size()) > 0) {
    }
    Send({Key('A', 0x1E, 0)});
    EXPECT_THAT(debug, Contains(HasSubstr("write to the uinput keyboard failed")));
    // Reads the filler away as zero events. With 24-byte events and a 65536-byte pipe, 16 bytes
    // remain at the end; the last, short read takes them too, so the next event is read from its
    // first byte.
    Drain(keyboard.read);
    debug.clear();
    Send({Key('A', 0x9E, Up)});
    EXPECT_THAT(debug, IsEmpty());
    EXPECT_THAT(Drain(keyboard.read), ElementsAre(K(KEY_A, 0), Syn));
}

}  // namespace
}  // namespace zel::posix
