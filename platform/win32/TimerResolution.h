// The system timer resolution a process needs for 1 ms pauses: asked for
// with timeBeginPeriod(1) while the object lives, given back with
// timeEndPeriod(1). Without it, Sleep(1) lasts a clock tick (about 15.6 ms).
#pragma once

namespace zel::win32 {

inline constexpr unsigned kTimerResolutionMs = 1;

class ScopedTimerResolution {
public:
    ScopedTimerResolution();
    ~ScopedTimerResolution();
    ScopedTimerResolution(const ScopedTimerResolution&) = delete;
    ScopedTimerResolution& operator=(const ScopedTimerResolution&) = delete;

    bool granted() const { return granted_; }

private:
    bool granted_;
};

}  // namespace zel::win32
