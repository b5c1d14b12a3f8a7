/*
 * Exposes the system's performance counter and its rate: two readings 5,000,000 ticks apart at
 * 10,000,000 per second span half a second.
 */
#include "platform/win32/Win32Api.h"

#include "platform/win32/Win32Clock.h"

namespace zel::win32 {

std::int64_t Win32Clock::QueryPerformanceCounter() {
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return now.QuadPart;
}

std::int64_t Win32Clock::QueryPerformanceFrequency() {
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

}  // namespace zel::win32
