#include "platform/posix/desktop/EvdevInput.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "platform/posix/desktop/ScanCodeTables.h"

namespace zel::posix {
namespace {

constexpr DesktopHandle kThreadDesktop{1};
constexpr DesktopHandle kInputDesktop{2};

struct ButtonFlag {
    std::uint32_t flag;
    std::uint16_t button;
    bool pressed;
};

// In the order Windows applies them after the move.
constexpr ButtonFlag kButtonFlags[] = {
    {kMouseeventfLeftDown, BTN_LEFT, true},     {kMouseeventfLeftUp, BTN_LEFT, false},
    {kMouseeventfRightDown, BTN_RIGHT, true},   {kMouseeventfRightUp, BTN_RIGHT, false},
    {kMouseeventfMiddleDown, BTN_MIDDLE, true}, {kMouseeventfMiddleUp, BTN_MIDDLE, false},
};

constexpr std::uint32_t kMappedMouseFlags = kMouseeventfMove | kMouseeventfLeftDown | kMouseeventfLeftUp |
                                            kMouseeventfRightDown | kMouseeventfRightUp | kMouseeventfMiddleDown |
                                            kMouseeventfMiddleUp;

bool IsOtherModifier(std::uint16_t code) {
    return code == KEY_LEFTSHIFT || code == KEY_RIGHTSHIFT || code == KEY_LEFTMETA || code == KEY_RIGHTMETA ||
           code == KEY_RIGHTALT;
}

std::string Describe(const InputRecord& record) {
    char text[96];
    if (record.type == kInputKeyboard) {
        std::snprintf(text, sizeof text, "key vk=0x%02x scan=0x%04x flags=0x%04x", unsigned{record.ki.wVk},
                      unsigned{record.ki.wScan}, unsigned{record.ki.dwFlags});
    } else if (record.type == kInputMouse) {
        std::snprintf(text, sizeof text, "mouse dx=%d dy=%d data=%u flags=0x%04x", int{record.mi.dx}, int{record.mi.dy},
                      unsigned{record.mi.mouseData}, unsigned{record.mi.dwFlags});
    } else {
        std::snprintf(text, sizeof text, "record of type %u", unsigned{record.type});
    }
    return text;
}

}  // namespace

DebugLine StderrDebugLine() {
    return [](const std::string& line) { std::cerr << "debug " << line << '\n'; };
}

EvdevInput::EvdevInput(std::unique_ptr<IEvdevSink> sink, ILevel3Source* level3, DebugLine debug)
    : sink_(std::move(sink)),
      level3_(level3),
      debug_(std::move(debug)),
      chord_{{KEY_LEFTCTRL, true}, {KEY_RIGHTCTRL, true}, {KEY_LEFTALT, false}} {}

EvdevInput::~EvdevInput() {
    std::lock_guard lock(mutex_);
    ReleaseAll();
}

DesktopHandle EvdevInput::OpenInputDesktop(std::uint32_t, bool, std::uint32_t) { return kInputDesktop; }

bool EvdevInput::CloseDesktop(DesktopHandle desktop) {
    std::lock_guard lock(mutex_);
    EndOfBatch();
    return desktop == kInputDesktop;
}

DesktopHandle EvdevInput::GetThreadDesktop(ThreadId) { return kThreadDesktop; }

bool EvdevInput::SetThreadDesktop(DesktopHandle desktop) {
    if (desktop != kInputDesktop && desktop != kThreadDesktop) return false;
    if (desktop == kThreadDesktop) {
        std::lock_guard lock(mutex_);
        EndOfBatch();
    }
    return true;
}

std::uint32_t EvdevInput::SendInput(std::uint32_t count, const InputRecord* records) {
    std::lock_guard lock(mutex_);
    std::uint32_t sent = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (SendRecord(records[i])) ++sent;
    }
    return sent;
}

bool EvdevInput::SendRecord(const InputRecord& record) {
    if (record.type == kInputKeyboard && (record.ki.dwFlags & kKeyeventfUnicode) != 0) {
        if (!SendCharacter(record.ki)) {
            Drop(record, "this input cannot type a character its layout has no key for");
            return false;
        }
        sink_->Sync();
        return true;
    }
    bool sent = false;
    if (record.type == kInputKeyboard) {
        sent = SendKeyboard(record.ki);
    } else if (record.type == kInputMouse) {
        sent = SendMouse(record.mi);
    }
    if (!sent) {
        Drop(record, record.type == kInputKeyboard || record.type == kInputMouse ? "no Linux event for it"
                                                                                 : "unknown record type");
        return false;
    }
    sink_->Sync();
    return true;
}

bool EvdevInput::SendKeyboard(const KeyboardInput& record) {
    const std::optional<EvdevKeyEvent> event = MapKeyboardRecord(record);
    if (!event) return false;
    const std::uint16_t code = event->code;

    if (ChordKey* key = FindChordKey(code)) {
        if (event->pressed) {
            switch (key->state) {
                case ModState::kUp:
                    key->state = level3Down_ ? ModState::kAbsorbed : ModState::kPending;
                    break;
                case ModState::kSent:
                    Press(code);
                    break;  // a repeat
                default:
                    break;
            }
            return true;
        }
        const ModState was = key->state;
        key->state = ModState::kUp;
        switch (was) {
            case ModState::kPending:
                Press(code);
                Release(code);
                break;
            case ModState::kSent:
            case ModState::kUp:
                Release(code);
                break;
            case ModState::kAbsorbed:
                if (level3Down_ && !ChordHeld()) {
                    Release(level3Down_);
                    level3Down_ = 0;
                    for (ChordKey& other : chord_) {
                        if (other.state == ModState::kAbsorbed) other.state = ModState::kDormant;
                    }
                }
                break;
            case ModState::kDormant:
                break;
        }
        return true;
    }

    if (IsOtherModifier(code)) {
        event->pressed ? Press(code) : Release(code);
        return true;
    }

    if (!event->pressed) {
        SendHeldModifiers(false);
        Release(code);
        return true;
    }
    std::uint16_t level3 = 0;
    if (ChordHeld()) level3 = level3Down_ ? level3Down_ : (level3_ ? level3_->Level3Key() : 0);
    if (level3 == 0) {
        SendHeldModifiers(true);
    } else {
        for (ChordKey& key : chord_) {
            if (key.state == ModState::kSent) Release(key.code);
            if (key.state != ModState::kUp) key.state = ModState::kAbsorbed;
        }
        if (!level3Down_) {
            Press(level3);
            level3Down_ = level3;
        }
    }
    Press(code);
    return true;
}

bool EvdevInput::SendCharacter(const KeyboardInput& record) {
    constexpr std::uint32_t kKnownFlags = kKeyeventfUnicode | kKeyeventfKeyUp;
    if ((record.dwFlags & ~kKnownFlags) != 0 || record.wVk != 0 || record.wScan == 0) return false;
    // UTF-16 surrogates stand for no character on their own.
    if (record.wScan >= 0xD800 && record.wScan < 0xE000) return false;
    const bool pressed = (record.dwFlags & kKeyeventfKeyUp) == 0;
    if (pressed) SendHeldModifiers(true);
    return sink_->Character(record.wScan, pressed);
}

bool EvdevInput::SendMouse(const MouseInput& record) {
    if ((record.dwFlags & ~kMappedMouseFlags) != 0) return false;
    SendHeldModifiers(true);
    if (record.dwFlags & kMouseeventfMove) sink_->Move(record.dx, record.dy);
    for (const ButtonFlag& entry : kButtonFlags) {
        if (record.dwFlags & entry.flag) entry.pressed ? Press(entry.button) : Release(entry.button);
    }
    return true;
}

void EvdevInput::Press(std::uint16_t code) {
    const bool repeat = code < down_.size() && down_.test(code);
    if (code >= BTN_MISC && code < KEY_OK) {
        sink_->Button(code, true);
    } else {
        sink_->Key(code, repeat ? kKeyRepeated : kKeyPressed);
    }
    if (code < down_.size() && !repeat) {
        down_.set(code);
        downOrder_.push_back(code);
        if (mirror_ != nullptr) mirror_[code / 64].fetch_or(std::uint64_t{1} << (code % 64));
    }
}

void EvdevInput::Release(std::uint16_t code) {
    if (code >= BTN_MISC && code < KEY_OK) {
        sink_->Button(code, false);
    } else {
        sink_->Key(code, kKeyReleased);
    }
    if (code < down_.size() && down_.test(code)) {
        down_.reset(code);
        downOrder_.erase(std::find(downOrder_.begin(), downOrder_.end(), code));
        if (mirror_ != nullptr) mirror_[code / 64].fetch_and(~(std::uint64_t{1} << (code % 64)));
    }
}

EvdevInput::ChordKey* EvdevInput::FindChordKey(std::uint16_t code) {
    for (ChordKey& key : chord_) {
        if (key.code == code) return &key;
    }
    return nullptr;
}

bool EvdevInput::ChordHeld() const {
    bool ctrl = false;
    bool alt = false;
    for (const ChordKey& key : chord_) {
        if (key.state == ModState::kUp) continue;
        (key.isCtrl ? ctrl : alt) = true;
    }
    return ctrl && alt;
}

void EvdevInput::SendHeldModifiers(bool dormantToo) {
    for (ChordKey& key : chord_) {
        if (key.state == ModState::kPending || (dormantToo && key.state == ModState::kDormant)) {
            Press(key.code);
            key.state = ModState::kSent;
        }
    }
}

void EvdevInput::EndOfBatch() {
    bool any = false;
    for (const ChordKey& key : chord_) any = any || key.state == ModState::kPending;
    if (!any) return;
    SendHeldModifiers(false);
    sink_->Sync();
}

void EvdevInput::ReleaseAll() {
    if (downOrder_.empty()) return;
    while (!downOrder_.empty()) Release(downOrder_.back());
    for (ChordKey& key : chord_) key.state = ModState::kUp;
    level3Down_ = 0;
    sink_->Sync();
}

void EvdevInput::Drop(const InputRecord& record, const char* why) {
    if (debug_) debug_("input: dropped " + Describe(record) + ": " + why);
}

}  // namespace zel::posix
