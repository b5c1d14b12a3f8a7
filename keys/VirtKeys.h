// Keys that send one virtual key: a fixed key, an OEM-specific key, a
// numeric-block key that follows Num Lock, and the 6D mouse key.
#pragma once

#include <cstdint>

#include "keys/KeyCode.h"

namespace zel {

class CVirtKey final : public CKeyCode {
public:
    explicit CVirtKey(std::uint16_t virtualKey) : virtualKey(virtualKey) {}
    void OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool shifted, bool symbolMode,
               bool numLock, bool mouseMode) override;

    std::uint16_t virtualKey;
};

class COEMKey final : public CKeyCode {
public:
    explicit COEMKey(std::uint16_t virtualKey) : virtualKey(virtualKey) {}
    void OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool shifted, bool symbolMode,
               bool numLock, bool mouseMode) override;

    std::uint16_t virtualKey;
};

// With Num Lock on the numeric-pad key, with it off the other key (0: none).
class CNumKey final : public CKeyCode {
public:
    CNumKey(std::uint16_t numpadKey, std::uint16_t otherKey, bool otherExtended)
        : numpadKey(numpadKey), otherKey(otherKey), otherExtended(otherExtended) {}
    void OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool shifted, bool symbolMode,
               bool numLock, bool mouseMode) override;

    std::uint16_t numpadKey;
    std::uint16_t otherKey;
    bool otherExtended;

private:
    CKeyHold hold;
};

// Sends the OEM-specific key 0x96 and leaves both latches alone.
class C6dMouseKey final : public CKeyCode {
public:
    void OnKey(const KeyServices& services, KeyboardLayout layout, bool pressed, bool shifted, bool symbolMode,
               bool numLock, bool mouseMode) override;
};

}  // namespace zel
