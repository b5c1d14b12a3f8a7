// Open descriptors of a process, to show that nothing is left open.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace zel::test {

// The entries of /proc/self/fd or /proc/PID/fd; 0 when it cannot be read.
std::size_t OpenDescriptors();
std::size_t OpenDescriptors(pid_t pid);

}  // namespace zel::test
