// A child started with a CPU set runs on those CPUs only, and the thread
// that started it keeps its own mask.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/Files.h"
#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"

namespace zel::test {
namespace {

// The Cpus_allowed_list line of a process, e.g. "0-13"; empty when unread.
std::string AllowedCpus(pid_t pid) {
    for (const std::string& line : ReadLines("/proc/" + std::to_string(pid) + "/status")) {
        if (line.rfind("Cpus_allowed_list:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 18));
    }
    return {};
}

TEST(ChildCpus, TheChildRunsOnItsCpusAndTheStarterKeepsItsMask) {
    if (!std::filesystem::exists(PendantSimPath())) GTEST_SKIP() << "zel-pendant-sim not built";
    cpu_set_t ours;
    ASSERT_EQ(sched_getaffinity(0, sizeof ours, &ours), 0);
    if (CPU_COUNT(&ours) < 2) GTEST_SKIP() << "one CPU only: a narrower set looks the same";
    int last = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &ours)) last = cpu;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);

    TempDir dir("zel-cpus");
    ASSERT_TRUE(dir.Made());
    std::filesystem::create_directory(dir / "devices");
    std::filesystem::create_directory(dir / "plain");
    // The simulator, which runs until it is stopped.
    Process child;
    ASSERT_TRUE(child.Start({.args = {PendantSimPath(), "--devices", dir.File("devices")},
                             .input = Stream::Pipe(),
                             .output = Stream::Null(),
                             .cpus = one}));
    EXPECT_EQ(AllowedCpus(child.Pid()), std::to_string(last));
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&after, &ours)) << "the starting thread was left narrowed";

    // Without a set the child has the starter's CPUs.
    Process plain;
    ASSERT_TRUE(plain.Start({.args = {PendantSimPath(), "--devices", dir.File("plain")},
                             .input = Stream::Pipe(),
                             .output = Stream::Null()}));
    EXPECT_EQ(AllowedCpus(plain.Pid()), AllowedCpus(::getpid()));
    child.Stop();
    plain.Stop();
}

}  // namespace
}  // namespace zel::test
