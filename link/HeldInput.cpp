#include "link/HeldInput.h"

namespace zel {

namespace {
constexpr std::uint8_t kCodeMask = 0x7F;
constexpr std::uint8_t kReleaseBit = 0x80;
constexpr std::uint8_t kKeySwitchOnMask = 0x70;  // the peer's raw byte: bits 4 to 6
}  // namespace

void CHeldInput::Posted(MainInput input, std::uint8_t value) {
    switch (input) {
        case MainInput::Key: {
            const std::size_t code = value & kCodeMask;
            if (code == 0) return;
            if ((value & kReleaseBit) != 0) {
                down_.reset(code);
            } else {
                down_.set(code);
            }
            return;
        }
        case MainInput::Safety:
            switchOn_ = value != 0;
            return;
        case MainInput::Switch:
            switchOn_ = (value & kKeySwitchOnMask) != 0;
            return;
    }
}

bool CHeldInput::SourceGone() {
    releasing_ |= down_;
    down_.reset();
    const bool wasOn = switchOn_;
    switchReleasing_ = switchReleasing_ || wasOn;
    switchOn_ = false;
    return wasOn;
}

}  // namespace zel
