// The records one key event produces, delivered to the interactive input
// desktop one record per SendInput call with a 1 ms pause after each. A batch
// lives on the stack of one key event: it is made at the start, and its
// destruction delivers what is left and closes the desktop handle.
#pragma once

#include <array>
#include <cstdint>

#include "platform/Platform.h"

namespace zel {

class CInputBatch {
public:
    static constexpr std::int32_t kCapacity = 16;

    // Opens the input desktop; `layout` is the one scan codes are looked up in.
    CInputBatch(Platform& platform, KeyboardLayout layout);
    ~CInputBatch();
    CInputBatch(const CInputBatch&) = delete;
    CInputBatch& operator=(const CInputBatch&) = delete;

    // A keyboard record with the layout's scan code for vk; nothing when the
    // layout has none.
    void AddKey(std::uint8_t vk, bool extended, bool pressed);
    // A keyboard record with scan code 0, for the OEM-specific keys.
    void AddOemKey(std::uint8_t vk, bool extended, bool pressed);
    // A character record (KEYEVENTF_UNICODE, virtual key 0, the UTF-16
    // character as scan code), for a character the layout has no key for.
    void AddCharacter(std::uint16_t character, bool pressed);
    // Button 0 left, 1 middle, 2 right; any other button adds nothing.
    void AddMouseButton(bool pressed, std::int32_t button);
    // A relative pointer move.
    void AddMouseMove(std::int32_t dx, std::int32_t dy);
    // Delivers the records held, each on its own, and empties the batch. The
    // adds call it when the batch fills, the destructor for the rest.
    void Send();

    std::int32_t Count() const { return count; }

private:
    void AddKeyRecord(std::uint8_t vk, std::uint16_t scan, bool extended, bool pressed);
    void Stored();

    Platform& platform;
    std::array<InputRecord, kCapacity> records;
    std::int32_t count = 0;
    KeyboardLayout layout;
    DesktopHandle desktop;
};

}  // namespace zel
