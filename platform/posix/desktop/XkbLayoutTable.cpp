/*
 * Turns one group of an XKB keymap into a Windows-style layout table that says which virtual key
 * sits on which scan code, and which key and modifiers type each CP1252 character. Build runs the
 * steps in a fixed order: FindLevel3 sets the mask that LevelBits compares with, and
 * NameTypingKeys fills the key list that FillCharacters and MarkCapsLockKeys walk. Characters are
 * collected as candidates per byte, and the best candidate goes into the table at the end. It is
 * compiled only when libxkbcommon is there.
 */
#if ZEL_HAVE_XKBCOMMON

#include "platform/posix/desktop/XkbLayoutTable.h"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/Cp1252.h"
#include "platform/posix/desktop/ScanCodeTables.h"

namespace zel::posix {
namespace {

constexpr std::uint8_t kScan102nd = 0x56;
// The evdev code of the evdev keymap's extra level-3 key <LVL3> (X keycode
// 92), which has no KEY_ name.
constexpr std::uint16_t kEvdevLevel3Key = 84;

// The gaps between the ranges are Backspace and Tab (0x0E, 0x0F), Enter and Ctrl (0x1C, 0x1D) and
// the left Shift (0x2A), which keep their virtual keys in every layout.
bool InTypingBlock(std::uint8_t scan) {
    return (scan >= 0x02 && scan <= 0x0D) || (scan >= 0x10 && scan <= 0x1B) || (scan >= 0x1E && scan <= 0x29) ||
           (scan >= 0x2B && scan <= 0x35) || scan == kScan102nd;
}

// Keys outside the typing block that type characters.
struct FixedCharKey {
    std::uint8_t scan;
    std::uint8_t vk;
};
// Space, Tab, Enter and Backspace. They take part in the character search but are not in typing_,
// so Caps Lock marking passes them by.
constexpr FixedCharKey kFixedCharKeys[] = {{0x39, 0x20}, {0x0F, 0x09}, {0x1C, 0x0D}, {0x0E, 0x08}};

// The OEM virtual keys after the character on the key's first level.
struct SymVk {
    xkb_keysym_t sym;
    std::uint8_t vk;
};
// Different symbols can share a virtual key, such as semicolon and udiaeresis; within one layout
// the first key to claim it gets it.
constexpr SymVk kOemNames[] = {
    {XKB_KEY_semicolon, 0xBA},    {XKB_KEY_udiaeresis, 0xBA}, {XKB_KEY_equal, 0xBB},
    {XKB_KEY_plus, 0xBB},         {XKB_KEY_comma, 0xBC},      {XKB_KEY_minus, 0xBD},
    {XKB_KEY_period, 0xBE},       {XKB_KEY_slash, 0xBF},      {XKB_KEY_numbersign, 0xBF},
    {XKB_KEY_grave, 0xC0},        {XKB_KEY_odiaeresis, 0xC0}, {XKB_KEY_bracketleft, 0xDB},
    {XKB_KEY_ssharp, 0xDB},       {XKB_KEY_backslash, 0xDC},  {XKB_KEY_dead_circumflex, 0xDC},
    {XKB_KEY_bracketright, 0xDD}, {XKB_KEY_dead_acute, 0xDD}, {XKB_KEY_apostrophe, 0xDE},
    {XKB_KEY_adiaeresis, 0xDE},   {XKB_KEY_less, 0xE2},
};

// OEM virtual keys for keys that none of the rules above names.
constexpr std::uint8_t kFreeOemKeys[] = {0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xDB,
                                         0xDC, 0xDD, 0xDE, 0xDF, 0xE1, 0xE2, 0xE3, 0xE4};

// The dead keys that stand for a spacing accent character.
struct DeadKey {
    std::uint32_t character;
    xkb_keysym_t dead;
};
// Used only as a fallback: '^' gets the dead circumflex key when no key types '^' directly.
constexpr DeadKey kDeadKeys[] = {
    {'^', XKB_KEY_dead_circumflex}, {'`', XKB_KEY_dead_grave},      {0xB4, XKB_KEY_dead_acute},
    {'~', XKB_KEY_dead_tilde},      {0xA8, XKB_KEY_dead_diaeresis}, {0xB8, XKB_KEY_dead_cedilla},
};

// One key of the keymap with its virtual key and set-1 scan code.
struct Key {
    std::uint8_t scan;
    std::uint8_t vk;
    xkb_keycode_t keycode;
};

// Meant for a single Build, since its members gather results. It keeps a reference to keycodeOf,
// which must live until Build returns.
class Builder {
public:
    Builder(xkb_keymap* keymap, xkb_layout_index_t group, const KeycodeOf& keycodeOf)
        : keymap_(keymap), group_(group), keycodeOf_(keycodeOf) {}

    std::unique_ptr<XkbLayoutData> Build(KeyboardLayout handle) {
        auto data = std::make_unique<XkbLayoutData>();
        data->table.handle = handle;
        // Characters that no key reaches keep this value.
        data->table.vkKeyScan.fill(kVkScanNone);
        const char* name = xkb_keymap_layout_get_name(keymap_, group_);
        data->name = name ? name : "";
        FindLevel3();
        CopyFixedScans(data->table);
        NameTypingKeys(data->table);
        FillCharacters(data->table);
        MarkCapsLockKeys(data->table);
        // Read only after FillCharacters, which sets the flag. A layout that has the key but no
        // level-3 characters on its main typing keys reports 0.
        data->level3Key = hasLevel3Characters_ ? level3Evdev_ : 0;
        // Points into the string of the same heap object, so it stays good when the unique_ptr
        // moves, but not if data->name is changed afterwards.
        data->table.name = data->name.c_str();
        return data;
    }

private:
    // Where a level produces several keysyms, only the first one counts.
    xkb_keysym_t FirstSym(xkb_keycode_t keycode, xkb_level_index_t level) const {
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(keymap_, keycode, group_, level, &syms);
        return n > 0 ? syms[0] : XKB_KEY_NoSymbol;
    }

    // The level-3 shift key, and the real modifiers it sets.
    void FindLevel3() {
        std::optional<std::uint16_t> found;
        // The right Alt key is tried first; the extra key serves keymaps in which right Alt is not
        // the level-3 shift.
        for (std::uint16_t evdev : {std::uint16_t{KEY_RIGHTALT}, kEvdevLevel3Key}) {
            const xkb_keycode_t keycode = keycodeOf_(evdev);
            if (keycode != 0 && FirstSym(keycode, 0) == XKB_KEY_ISO_Level3_Shift) {
                found = evdev;
                break;
            }
        }
        // The mask stays 0, and LevelBits then turns down levels that need more than Shift.
        if (!found) return;
        // Keymaps may bind the level-3 shift to different real modifiers. Pressing the key in a
        // scratch state shows which ones it sets in this keymap.
        xkb_state* state = xkb_state_new(keymap_);
        if (!state) return;
        // Locks the group first, so that the key acts as it does in this layout.
        xkb_state_update_mask(state, 0, 0, 0, 0, 0, group_);
        xkb_state_update_key(state, keycodeOf_(*found), XKB_KEY_DOWN);
        level3Mask_ = xkb_state_serialize_mods(state, XKB_STATE_MODS_EFFECTIVE);
        xkb_state_unref(state);
        if (level3Mask_ != 0) level3Evdev_ = *found;
    }

    // Keys outside the typing block, such as the function keys, take their scan codes from the US
    // table.
    void CopyFixedScans(KeyboardLayoutTable& table) const {
        const KeyboardLayoutTable* us = FindKeyboardLayout(kLayoutUsEnglish);
        for (int vk = 0; vk < 256; ++vk) {
            const std::uint8_t scan = us->vkToScan[vk];
            if (scan != 0 && !InTypingBlock(scan)) table.vkToScan[vk] = scan;
        }
    }

    static std::optional<std::uint8_t> UsPosition(std::uint8_t scan) {
        const KeyboardLayoutTable* us = FindKeyboardLayout(kLayoutUsEnglish);
        for (int vk = 0; vk < 256; ++vk) {
            if (us->vkToScan[vk] == scan) return static_cast<std::uint8_t>(vk);
        }
        return std::nullopt;
    }

    // Names keys in three passes: by their own symbol or digit position, then by the US key at the
    // same place, then by any free OEM key. The taken array keeps each virtual key to one scan
    // code.
    void NameTypingKeys(KeyboardLayoutTable& table) {
        std::array<bool, 256> taken{};
        std::vector<std::uint8_t> unnamed;
        auto assign = [&](std::uint8_t scan, xkb_keycode_t keycode, std::uint8_t vk) {
            taken[vk] = true;
            table.vkToScan[vk] = scan;
            typing_.push_back({scan, vk, keycode});
        };
        for (int s = 0; s < 0x80; ++s) {
            const auto scan = static_cast<std::uint8_t>(s);
            if (!InTypingBlock(scan)) continue;
            const xkb_keycode_t keycode = keycodeOf_(EvdevForScanCode({scan, false}));
            if (keycode == 0) continue;
            // The digit row goes by position and not by symbol: scan 0x02 becomes '1', 0x0A '9'
            // and 0x0B '0'. A French keymap, which types '&' on the first of them, still gets '1'
            // there.
            if (scan <= 0x0B) {
                assign(scan, keycode, scan == 0x0B ? '0' : static_cast<std::uint8_t>('1' + scan - 0x02));
                continue;
            }
            // On a French keymap scan 0x10 types 'a' and so becomes 'A', although a US keyboard
            // has Q there.
            const xkb_keysym_t base = xkb_keysym_to_lower(FirstSym(keycode, 0));
            std::uint8_t vk = 0;
            if (base >= XKB_KEY_a && base <= XKB_KEY_z) {
                vk = static_cast<std::uint8_t>('A' + (base - XKB_KEY_a));
            } else {
                for (const SymVk& entry : kOemNames) {
                    if (entry.sym == base) vk = entry.vk;
                }
            }
            if (vk != 0 && !taken[vk]) {
                assign(scan, keycode, vk);
            } else {
                unnamed.push_back(scan);
            }
        }
        // Starts only when every key has tried its own name, so a US position cannot take a
        // virtual key that a later key names itself. On a Russian layout the letters match nothing
        // above, and scan 0x10 becomes 'Q' here.
        std::vector<std::uint8_t> still;
        for (std::uint8_t scan : unnamed) {
            const std::optional<std::uint8_t> vk = UsPosition(scan);
            if (vk && !taken[*vk]) {
                assign(scan, keycodeOf_(EvdevForScanCode({scan, false})), *vk);
            } else {
                still.push_back(scan);
            }
        }
        // When no OEM key is free either, the key stays out of the table and of typing_, so its
        // characters are not found through it.
        for (std::uint8_t scan : still) {
            for (std::uint8_t vk : kFreeOemKeys) {
                if (!taken[vk]) {
                    assign(scan, keycodeOf_(EvdevForScanCode({scan, false})), vk);
                    break;
                }
            }
        }
    }

    // The modifier bits of the cheapest way to reach a level; none when the
    // level needs modifiers other than Shift and the level-3 shift.
    std::optional<std::uint16_t> LevelBits(xkb_keycode_t keycode, xkb_level_index_t level) const {
        xkb_mod_mask_t masks[16];
        const std::size_t n = xkb_keymap_key_get_mods_for_level(keymap_, keycode, group_, level, masks, 16);
        constexpr xkb_mod_mask_t kShiftMask = 1;  // real modifier Shift
        std::optional<std::uint16_t> best;
        for (std::size_t i = 0; i < n; ++i) {
            const xkb_mod_mask_t mask = masks[i];
            // Turns down combinations that need something else, such as Num Lock, which the answer
            // has no bits for.
            if ((mask & ~(kShiftMask | level3Mask_)) != 0) continue;
            // If the level-3 key sets several real modifiers, they count only together, because
            // pressing that key sets them all.
            if (level3Mask_ != 0 && (mask & level3Mask_) != 0 && (mask & level3Mask_) != level3Mask_) continue;
            std::uint16_t bits = 0;
            if (mask & kShiftMask) bits |= kVkScanShift;
            // AltGr is reported as Ctrl plus Alt, the Windows convention. The '@' on a German Q
            // therefore comes out with both bits and no Shift.
            if (level3Mask_ != 0 && (mask & level3Mask_) == level3Mask_) bits |= kVkScanCtrl | kVkScanAlt;
            if (!best || Cost(bits) < Cost(*best)) best = bits;
        }
        return best;
    }

    // No modifier costs 0, Shift 1, AltGr 2 and both 3, so the simplest combination wins.
    static int Cost(std::uint16_t bits) { return ((bits & kVkScanAlt) ? 2 : 0) + ((bits & kVkScanShift) ? 1 : 0); }

    struct Found {
        int order;  // 0: main keys, 1: the key beside the left Shift
        int cost;
        std::int16_t answer;
    };

    // Offers every reachable level of one key as a candidate, in exact for characters typed
    // directly and in dead for accents on dead keys. It also notes dead levels and level-3 use
    // along the way.
    void Consider(const Key& key, int order, std::array<std::optional<Found>, 256>& exact,
                  std::array<std::optional<Found>, 256>& dead, const std::array<int, 0x10000>& charOfSym) {
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_, key.keycode, group_);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t sym = FirstSym(key.keycode, level);
            if (sym == XKB_KEY_NoSymbol) continue;
            const std::optional<std::uint16_t> bits = LevelBits(key.keycode, level);
            if (!bits) continue;
            // The key beside the left Shift does not count, so AltGr characters found only there
            // do not make the layout report a level-3 key.
            if (key.scan != kScan102nd && (*bits & kVkScanAlt) && InTypingBlock(key.scan)) hasLevel3Characters_ = true;
            // One bit per level: a key that is dead both plain and with Shift gets 1 | 2 = 3.
            if (IsDeadKeysym(sym)) (*table_).deadLevels[key.vk] |= static_cast<std::uint8_t>(1u << LevelIndex(*bits));
            const Found found{order, Cost(*bits), static_cast<std::int16_t>(*bits | key.vk)};
            auto better = [&](const std::optional<Found>& have) {
                // Order comes before cost: '<' as Shift and comma on a main key beats a plain '<'
                // beside the left Shift. On a tie the candidate found first stays.
                return !have || found.order < have->order || (found.order == have->order && found.cost < have->cost);
            };
            // Keysyms for Unicode characters lie above 0xFFFF, beyond the end of the array, hence
            // the size check.
            if (sym < charOfSym.size() && charOfSym[sym] >= 0) {
                auto& slot = exact[charOfSym[sym]];
                if (better(slot)) slot = found;
            }
            for (const DeadKey& d : kDeadKeys) {
                if (d.dead != sym) continue;
                // The accents are listed as Unicode values, so the loop looks for the byte that
                // stands for each one in CP1252.
                for (int c = 0; c < 256; ++c) {
                    if (Cp1252ToUnicode(static_cast<unsigned char>(c)) == d.character && better(dead[c]))
                        dead[c] = found;
                }
            }
        }
    }

    // A dead key's keysym, whatever accent it stands for: named dead_*.
    static bool IsDeadKeysym(xkb_keysym_t sym) {
        char name[64];
        // The length must exceed 5, so that something follows the prefix; a failed lookup returns
        // -1 and is ruled out too.
        return xkb_keysym_get_name(sym, name, sizeof name) > 5 && std::string_view(name).substr(0, 5) == "dead_";
    }

    // The table's level of VkKeyScanExA modifier bits: 0 none, 1 Shift, 2 AltGr, 3 both.
    static int LevelIndex(std::uint16_t bits) {
        // Gives the same numbers as Cost, but these are bit positions in deadLevels, so a new
        // weighting there must not carry over to here.
        return ((bits & kVkScanAlt) ? 2 : 0) + ((bits & kVkScanShift) ? 1 : 0);
    }

    // The keys on which Caps Lock (the Lock modifier) selects the Shift level.
    void MarkCapsLockKeys(KeyboardLayoutTable& table) const {
        const xkb_mod_index_t lock = xkb_keymap_mod_get_index(keymap_, XKB_MOD_NAME_CAPS);
        if (lock == XKB_MOD_INVALID) return;
        xkb_state* state = xkb_state_new(keymap_);
        if (!state) return;
        // Only the Lock modifier is on, so the level found below is what Caps Lock alone selects.
        xkb_state_update_mask(state, 0, 0, xkb_mod_mask_t{1} << lock, 0, 0, group_);
        for (const Key& key : typing_) {
            const xkb_level_index_t level = xkb_state_key_get_level(state, key.keycode, group_);
            // Level 1 must also be the one that Shift reaches. A letter that Caps Lock capitalises
            // passes, while a digit that stays on level 0 does not.
            if (level == 1 && LevelBits(key.keycode, 1) == kVkScanShift) table.capsLockShifts[key.vk] = true;
        }
        xkb_state_unref(state);
    }

    void FillCharacters(KeyboardLayoutTable& table) {
        // Consider writes the dead levels through this pointer, so it has to be set before the
        // first call.
        table_ = &table;
        // The keysym of each character byte; control characters other than
        // Backspace, Tab and Return have none.
        static const std::array<int, 0x10000> charOfSym = [] {
            std::array<int, 0x10000> map;
            map.fill(-1);
            // Runs downwards, so that when two bytes share a keysym the lower one is written last
            // and wins.
            for (int c = 255; c >= 0; --c) {
                if (c < 0x20 && c != '\b' && c != '\t' && c != '\r') continue;
                if (c == 0x7F) continue;
                const std::uint32_t u = Cp1252ToUnicode(static_cast<unsigned char>(c));
                if (u == 0) continue;
                const xkb_keysym_t sym = xkb_utf32_to_keysym(u);
                if (sym != XKB_KEY_NoSymbol && sym < map.size()) map[sym] = c;
            }
            return map;
        }();
        std::array<std::optional<Found>, 256> exact;
        std::array<std::optional<Found>, 256> dead;
        for (const Key& key : typing_) {
            Consider(key, key.scan == kScan102nd ? 1 : 0, exact, dead, charOfSym);
        }
        for (const FixedCharKey& fixed : kFixedCharKeys) {
            const xkb_keycode_t keycode = keycodeOf_(EvdevForScanCode({fixed.scan, false}));
            if (keycode != 0) Consider({fixed.scan, fixed.vk, keycode}, 0, exact, dead, charOfSym);
        }
        for (int c = 0; c < 256; ++c) {
            // A direct key wins even when it needs more modifiers than the dead key, since a dead
            // key waits for a second stroke.
            const std::optional<Found>& f = exact[c] ? exact[c] : dead[c];
            if (f) table.vkKeyScan[c] = f->answer;
        }
    }

    xkb_keymap* keymap_;
    xkb_layout_index_t group_;
    const KeycodeOf& keycodeOf_;
    xkb_mod_mask_t level3Mask_ = 0;
    std::uint16_t level3Evdev_ = 0;
    bool hasLevel3Characters_ = false;
    std::vector<Key> typing_;
    KeyboardLayoutTable* table_ = nullptr;
};

}  // namespace

std::unique_ptr<XkbLayoutData> BuildXkbLayout(xkb_keymap* keymap, xkb_layout_index_t group, KeyboardLayout handle,
                                              const KeycodeOf& keycodeOf) {
    return Builder(keymap, group, keycodeOf).Build(handle);
}

}  // namespace zel::posix

#endif  // ZEL_HAVE_XKBCOMMON
