/*
 * Counts the entries of a process's descriptor folder under /proc, leaving out names that start
 * with a dot.
 */
#include "tests/support/Descriptors.h"

#include <dirent.h>

#include <string>

namespace zel::test {
namespace {

std::size_t Entries(const std::string& folder) {
    std::size_t count = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
    }
    return count;
}

}  // namespace

// The count includes the descriptor opendir itself holds on the folder while it is read.
std::size_t OpenDescriptors() { return Entries("/proc/self/fd"); }

std::size_t OpenDescriptors(pid_t pid) { return Entries("/proc/" + std::to_string(pid) + "/fd"); }

}  // namespace zel::test
