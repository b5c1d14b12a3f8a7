/*
 * Polls a condition on the calling thread until a steady-clock deadline.
 */
#include "tests/support/Wait.h"

#include <thread>

namespace zel::test {

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    // Tested before the deadline, so even zero patience checks once.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace zel::test
