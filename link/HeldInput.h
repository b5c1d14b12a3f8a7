// What one source of input (the pendant link, the peer's connection) holds
// down on the main thread: the key codes it pressed and has not released,
// and whether its key switch is on. When the source goes, all of it is let
// up with the same posts the source makes (code | 0x80, the key switch off
// as that source reports it), so the releases take the road of every key.
// Kept by the source's own thread; the main thread's key table is never
// touched from here.
#pragma once

#include <bitset>
#include <cstdint>

#include "link/MainThread.h"

namespace zel {

class CHeldInput {
public:
    // switchInput: how this source reports its key switch.
    explicit CHeldInput(MainInput switchInput) : switchInput_(switchInput) {}

    // A post of this source went to the main thread: what it presses or lets up.
    void Posted(MainInput input, std::uint8_t value);
    // The source went: everything it holds is to be let up. True when its
    // key switch was on.
    bool SourceGone();
    // Whether releases are still to be posted; the source's next input waits
    // behind them.
    bool Releasing() const { return releasing_.any() || switchReleasing_; }
    // Whether the source holds a key or the key switch now.
    bool HoldsAny() const { return down_.any() || switchOn_; }

    // Posts the releases due, in code order, then the key switch off, with
    // post(MainInput, value) -> MainPost; stops at the first the main
    // thread's queue refuses, to go on at the next call. True when none is
    // left.
    template <typename Post>
    bool Flush(Post&& post) {
        for (std::size_t code = 1; code < kCodes && releasing_.any(); ++code) {
            if (!releasing_.test(code)) continue;
            if (post(MainInput::Key, static_cast<std::uint8_t>(code | kRelease)) == MainPost::Refused) return false;
            releasing_.reset(code);
        }
        if (switchReleasing_) {
            if (post(switchInput_, 0) == MainPost::Refused) return false;
            switchReleasing_ = false;
        }
        return true;
    }

private:
    static constexpr std::size_t kCodes = 128;
    static constexpr std::uint8_t kRelease = 0x80;

    MainInput switchInput_;
    std::bitset<kCodes> down_;       // pressed and not released
    std::bitset<kCodes> releasing_;  // to be let up, the source having gone
    bool switchOn_ = false;
    bool switchReleasing_ = false;
};

}  // namespace zel
