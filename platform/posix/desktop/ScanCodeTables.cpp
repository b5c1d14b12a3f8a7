#include "platform/posix/desktop/ScanCodeTables.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>
#include <vector>

namespace zel::posix {
namespace {

struct ScanEntry {
    std::uint8_t scan;
    std::uint16_t evdev;
};

// Set-1 make codes without prefix: the main block, the function keys, the
// numeric pad (its Num Lock meanings), and the keys of international layouts.
// clang-format off
constexpr ScanEntry kPlainScans[] = {
    {0x01, KEY_ESC},        {0x02, KEY_1},          {0x03, KEY_2},          {0x04, KEY_3},
    {0x05, KEY_4},          {0x06, KEY_5},          {0x07, KEY_6},          {0x08, KEY_7},
    {0x09, KEY_8},          {0x0A, KEY_9},          {0x0B, KEY_0},          {0x0C, KEY_MINUS},
    {0x0D, KEY_EQUAL},      {0x0E, KEY_BACKSPACE},  {0x0F, KEY_TAB},        {0x10, KEY_Q},
    {0x11, KEY_W},          {0x12, KEY_E},          {0x13, KEY_R},          {0x14, KEY_T},
    {0x15, KEY_Y},          {0x16, KEY_U},          {0x17, KEY_I},          {0x18, KEY_O},
    {0x19, KEY_P},          {0x1A, KEY_LEFTBRACE},  {0x1B, KEY_RIGHTBRACE}, {0x1C, KEY_ENTER},
    {0x1D, KEY_LEFTCTRL},   {0x1E, KEY_A},          {0x1F, KEY_S},          {0x20, KEY_D},
    {0x21, KEY_F},          {0x22, KEY_G},          {0x23, KEY_H},          {0x24, KEY_J},
    {0x25, KEY_K},          {0x26, KEY_L},          {0x27, KEY_SEMICOLON},  {0x28, KEY_APOSTROPHE},
    {0x29, KEY_GRAVE},      {0x2A, KEY_LEFTSHIFT},  {0x2B, KEY_BACKSLASH},  {0x2C, KEY_Z},
    {0x2D, KEY_X},          {0x2E, KEY_C},          {0x2F, KEY_V},          {0x30, KEY_B},
    {0x31, KEY_N},          {0x32, KEY_M},          {0x33, KEY_COMMA},      {0x34, KEY_DOT},
    {0x35, KEY_SLASH},      {0x36, KEY_RIGHTSHIFT}, {0x37, KEY_KPASTERISK}, {0x38, KEY_LEFTALT},
    {0x39, KEY_SPACE},      {0x3A, KEY_CAPSLOCK},   {0x3B, KEY_F1},         {0x3C, KEY_F2},
    {0x3D, KEY_F3},         {0x3E, KEY_F4},         {0x3F, KEY_F5},         {0x40, KEY_F6},
    {0x41, KEY_F7},         {0x42, KEY_F8},         {0x43, KEY_F9},         {0x44, KEY_F10},
    {0x45, KEY_NUMLOCK},    {0x46, KEY_SCROLLLOCK}, {0x47, KEY_KP7},        {0x48, KEY_KP8},
    {0x49, KEY_KP9},        {0x4A, KEY_KPMINUS},    {0x4B, KEY_KP4},        {0x4C, KEY_KP5},
    {0x4D, KEY_KP6},        {0x4E, KEY_KPPLUS},     {0x4F, KEY_KP1},        {0x50, KEY_KP2},
    {0x51, KEY_KP3},        {0x52, KEY_KP0},        {0x53, KEY_KPDOT},      {0x54, KEY_SYSRQ},
    {0x56, KEY_102ND},      {0x57, KEY_F11},        {0x58, KEY_F12},        {0x59, KEY_KPEQUAL},
    {0x70, KEY_KATAKANAHIRAGANA}, {0x73, KEY_RO},   {0x79, KEY_HENKAN},     {0x7B, KEY_MUHENKAN},
    {0x7D, KEY_YEN},        {0x7E, KEY_KPCOMMA},
};
// clang-format on

// Set-1 make codes after the E0 prefix: the right-hand modifiers, the
// navigation block, the keypad's Enter and slash, the Windows keys, and the
// system and media keys.
// clang-format off
constexpr ScanEntry kExtendedScans[] = {
    {0x10, KEY_PREVIOUSSONG}, {0x19, KEY_NEXTSONG},  {0x1C, KEY_KPENTER},   {0x1D, KEY_RIGHTCTRL},
    {0x20, KEY_MUTE},         {0x21, KEY_CALC},      {0x22, KEY_PLAYPAUSE}, {0x24, KEY_STOPCD},
    {0x2E, KEY_VOLUMEDOWN},   {0x30, KEY_VOLUMEUP},  {0x32, KEY_HOMEPAGE},  {0x35, KEY_KPSLASH},
    {0x37, KEY_SYSRQ},        {0x38, KEY_RIGHTALT},  {0x47, KEY_HOME},      {0x48, KEY_UP},
    {0x49, KEY_PAGEUP},       {0x4B, KEY_LEFT},      {0x4D, KEY_RIGHT},     {0x4F, KEY_END},
    {0x50, KEY_DOWN},         {0x51, KEY_PAGEDOWN},  {0x52, KEY_INSERT},    {0x53, KEY_DELETE},
    {0x5B, KEY_LEFTMETA},     {0x5C, KEY_RIGHTMETA}, {0x5D, KEY_COMPOSE},   {0x5E, KEY_POWER},
    {0x5F, KEY_SLEEP},        {0x63, KEY_WAKEUP},    {0x65, KEY_SEARCH},    {0x66, KEY_BOOKMARKS},
    {0x67, KEY_REFRESH},      {0x68, KEY_STOP},      {0x69, KEY_FORWARD},   {0x6A, KEY_BACK},
    {0x6B, KEY_COMPUTER},     {0x6C, KEY_MAIL},      {0x6D, KEY_MEDIA},
};
// clang-format on

struct VkEntry {
    std::uint8_t vk;
    std::uint16_t evdev;
};

// Virtual keys mapped by themselves.
//
// VK_F13..VK_F24 become KEY_F13..KEY_F24. (The standard X keymap gives some
// of them desktop meanings, e.g. F20 microphone mute and F21..F23 touchpad
// control; a desktop that wants plain F-keys remaps them in its keymap.)
//
// The OEM-specific keys have no standard meaning, and neither do their
// evdev keys: the first eleven codes below carry no symbol in the standard
// X keymap, the programmable-key codes KEY_PROG1..4 and the last three only
// rarely used symbols, so none of them does anything on a desktop until an
// application or a keymap binds it. All stay below 248, so that an X server
// (keycodes up to 255) can carry them.
// clang-format off
constexpr VkEntry kVirtualKeys[] = {
    {0x7C, KEY_F13},        {0x7D, KEY_F14},        {0x7E, KEY_F15},        {0x7F, KEY_F16},
    {0x80, KEY_F17},        {0x81, KEY_F18},        {0x82, KEY_F19},        {0x83, KEY_F20},
    {0x84, KEY_F21},        {0x85, KEY_F22},        {0x86, KEY_F23},        {0x87, KEY_F24},
    {0x92, KEY_PROG1},      {0x93, KEY_PROG2},      {0x94, KEY_PROG3},      {0x95, KEY_PROG4},
    {0x96, KEY_MACRO},      {0xE9, KEY_SETUP},      {0xEA, KEY_DELETEFILE}, {0xEB, KEY_CLOSECD},
    {0xEC, KEY_ISO},        {0xED, KEY_MOVE},       {0xEE, KEY_EDIT},       {0xEF, KEY_BASSBOOST},
    {0xF0, KEY_HP},         {0xF1, KEY_QUESTION},   {0xF2, KEY_ALTERASE},   {0xF3, KEY_XFER},
    {0xF4, KEY_FINANCE},    {0xF5, KEY_SHOP},
};
// clang-format on

template <std::size_t N>
constexpr std::array<std::uint16_t, 128> IndexByScan(const ScanEntry (&entries)[N]) {
    std::array<std::uint16_t, 128> index{};
    for (const ScanEntry& e : entries) index[e.scan] = e.evdev;
    return index;
}

constexpr auto kPlainIndex = IndexByScan(kPlainScans);
constexpr auto kExtendedIndex = IndexByScan(kExtendedScans);

constexpr std::array<std::uint16_t, 256> IndexByVk() {
    std::array<std::uint16_t, 256> index{};
    for (const VkEntry& e : kVirtualKeys) index[e.vk] = e.evdev;
    return index;
}

constexpr auto kVkIndex = IndexByVk();

std::vector<std::uint16_t> CollectKeys() {
    std::vector<std::uint16_t> keys;
    for (const ScanEntry& e : kPlainScans) keys.push_back(e.evdev);
    for (const ScanEntry& e : kExtendedScans) keys.push_back(e.evdev);
    for (const VkEntry& e : kVirtualKeys) keys.push_back(e.evdev);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

}  // namespace

std::uint16_t EvdevForScanCode(ScanCode scan) {
    if (scan.code == 0 || scan.code > 0x7F) return 0;
    return scan.extended ? kExtendedIndex[scan.code] : kPlainIndex[scan.code];
}

bool IsMappedByVirtualKey(std::uint8_t vk) { return kVkIndex[vk] != 0; }

std::uint16_t EvdevForVirtualKey(std::uint8_t vk) { return kVkIndex[vk]; }

std::optional<ScanCode> ScanCodeForEvdev(std::uint16_t evdev) {
    if (evdev == 0) return std::nullopt;
    for (const ScanEntry& e : kPlainScans) {
        if (e.evdev == evdev) return ScanCode{e.scan, false};
    }
    for (const ScanEntry& e : kExtendedScans) {
        if (e.evdev == evdev) return ScanCode{e.scan, true};
    }
    return std::nullopt;
}

std::span<const std::uint16_t> AllMappedEvdevKeys() {
    static const std::vector<std::uint16_t> keys = CollectKeys();
    return keys;
}

std::optional<EvdevKeyEvent> MapKeyboardRecord(const KeyboardInput& record) {
    constexpr std::uint32_t kKnownFlags = kKeyeventfExtendedKey | kKeyeventfKeyUp;
    if ((record.dwFlags & ~kKnownFlags) != 0 || record.wVk > 0xFF) return std::nullopt;
    const bool pressed = (record.dwFlags & kKeyeventfKeyUp) == 0;
    const auto vk = static_cast<std::uint8_t>(record.wVk);
    std::uint16_t code = 0;
    if (IsMappedByVirtualKey(vk)) {
        code = EvdevForVirtualKey(vk);
    } else {
        const bool extended = (record.dwFlags & kKeyeventfExtendedKey) != 0;
        code = EvdevForScanCode({static_cast<std::uint8_t>(record.wScan & 0x7F), extended});
    }
    if (code == 0) return std::nullopt;
    return EvdevKeyEvent{code, pressed};
}

}  // namespace zel::posix
