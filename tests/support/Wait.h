// Bounded waits: a fault fails the test instead of hanging it. No result
// depends on how long anything takes.
#pragma once

#include <chrono>
#include <functional>

namespace zel::test {

inline constexpr std::chrono::milliseconds kDefaultPatience{20000};

// Checks done() every few milliseconds until it holds (true) or the patience
// has run out (false).
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds patience = kDefaultPatience);

}  // namespace zel::test
