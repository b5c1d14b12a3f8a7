/*
 * Pairs a granted timeBeginPeriod with one timeEndPeriod of the same value; a refused request is
 * not given back.
 */
#include "platform/win32/Win32Api.h"

#include "platform/win32/TimerResolution.h"

#include <mmsystem.h>

namespace zel::win32 {

ScopedTimerResolution::ScopedTimerResolution() : granted_(::timeBeginPeriod(kTimerResolutionMs) == TIMERR_NOERROR) {}

ScopedTimerResolution::~ScopedTimerResolution() {
    if (granted_) ::timeEndPeriod(kTimerResolutionMs);
}

}  // namespace zel::win32
