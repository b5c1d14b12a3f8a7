// The input sink of the Linux desktop backends: takes the records of the
// key translation, maps them to Linux key and pointer events (ScanCodeTables)
// and hands those to a backend (XTest, uinput).
//
// Windows takes Ctrl+Alt as AltGr on layouts that have one, and the key
// translation sends every AltGr character as Ctrl, Alt, key. X and the kernel
// do not, so a Ctrl+Alt chord that comes with a key is delivered as the
// layout's level-3 shift where it has one:
//   - Ctrl and Alt presses are held back until the next record or the end of
//     the batch (the input desktop closed or left), so they can be replaced;
//   - a key press that comes while Ctrl and Alt are both down, on a layout
//     with a level-3 shift, is sent after that shift's press instead (Ctrl or
//     Alt already sent are released first);
//   - the shift is released with the first of Ctrl and Alt; the other one then
//     stays down only in name, and is pressed for real when a later key or
//     pointer record needs it, so nothing is left down at the output.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Input.h"

namespace zel::posix {

// Key event values, as evdev numbers them.
inline constexpr std::int32_t kKeyReleased = 0;
inline constexpr std::int32_t kKeyPressed = 1;
inline constexpr std::int32_t kKeyRepeated = 2;  // pressed again while down

// What a backend does with the mapped events. Every record ends with Sync.
class IEvdevSink {
public:
    virtual ~IEvdevSink() = default;
    virtual void Key(std::uint16_t code, std::int32_t value) = 0;
    virtual void Move(std::int32_t dx, std::int32_t dy) = 0;
    // code: BTN_LEFT, BTN_MIDDLE or BTN_RIGHT.
    virtual void Button(std::uint16_t code, bool pressed) = 0;
    // A character the layout has no key for (a KEYEVENTF_UNICODE record),
    // as a Unicode code point; false when the backend cannot type it.
    virtual bool Character(std::uint32_t codePoint, bool pressed) = 0;
    virtual void Sync() = 0;
};

// The layout the events are typed on, as far as the AltGr rule needs it.
class ILevel3Source {
public:
    virtual ~ILevel3Source() = default;
    // The key that selects the third level of the current layout, as an evdev
    // code; 0 when the layout has no third level.
    virtual std::uint16_t Level3Key() = 0;
};

// A keyboard facility that follows the X server's keyboard state from the
// notifications the server pushes, told by the XTest sink when the sink's own
// events changed that state, so that its next look asks the server instead of
// reading only what has arrived.
class IServerStateFollower {
public:
    virtual ~IServerStateFollower() = default;
    // True when pressing or releasing the evdev key changes the server's
    // keyboard state on its current keymap (a modifier, a lock, a group key).
    virtual bool ChangesKeyboardState(std::uint16_t code) = 0;
    // The server has taken events of the sink that change its keyboard state
    // or its keymap.
    virtual void OwnChangeTaken() = 0;
};

using DebugLine = std::function<void(const std::string&)>;

// Writes debug lines to standard error.
DebugLine StderrDebugLine();

class EvdevInput final : public IInput {
public:
    // level3 may be null: then no layout has a third level.
    EvdevInput(std::unique_ptr<IEvdevSink> sink, ILevel3Source* level3, DebugLine debug);
    // Releases whatever is still down at the output.
    ~EvdevInput() override;

    DesktopHandle OpenInputDesktop(std::uint32_t flags, bool inherit, std::uint32_t access) override;
    bool CloseDesktop(DesktopHandle desktop) override;
    DesktopHandle GetThreadDesktop(ThreadId thread) override;
    bool SetThreadDesktop(DesktopHandle desktop) override;
    std::uint32_t SendInput(std::uint32_t count, const InputRecord* records) override;

    // Words of a bit per evdev code (kHeldMirrorWords of them), kept equal to
    // what is down at the output: for a process that lets those go when this
    // one ends without doing so. Null: none.
    static constexpr std::size_t kHeldMirrorWords = 0x300 / 64;
    void SetHeldMirror(std::atomic<std::uint64_t>* words) { mirror_ = words; }

private:
    enum class ModState : std::uint8_t {
        kUp,
        kPending,   // pressed by a record, not yet sent
        kSent,      // down at the output
        kAbsorbed,  // stands in the level-3 shift that is down at the output
        kDormant,   // still down by the records, nothing down at the output
    };
    struct ChordKey {
        std::uint16_t code;
        bool isCtrl;
        ModState state = ModState::kUp;
    };

    bool SendRecord(const InputRecord& record);
    bool SendKeyboard(const KeyboardInput& record);
    bool SendCharacter(const KeyboardInput& record);
    bool SendMouse(const MouseInput& record);
    void Press(std::uint16_t code);
    void Release(std::uint16_t code);
    ChordKey* FindChordKey(std::uint16_t code);
    bool ChordHeld() const;
    // Sends held-back presses; with dormantToo also the dormant ones.
    void SendHeldModifiers(bool dormantToo);
    void EndOfBatch();
    void ReleaseAll();
    void Drop(const InputRecord& record, const char* why);

    std::unique_ptr<IEvdevSink> sink_;
    ILevel3Source* level3_;
    DebugLine debug_;
    std::mutex mutex_;
    std::vector<ChordKey> chord_;
    std::uint16_t level3Down_ = 0;  // the level-3 key while a chord holds it
    std::bitset<0x300> down_;       // keys and buttons down at the output
    std::vector<std::uint16_t> downOrder_;
    std::atomic<std::uint64_t>* mirror_ = nullptr;
};

}  // namespace zel::posix
