// The ping probe: the exact argument vector, the standard descriptors, the
// environment and the exit code, checked by this test program standing in
// for ping. Started as "ping", it checks what it was given before main runs
// and exits with the address's last number when everything is right.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Threads.h"
#include "platform/posix/PosixProcesses.h"

// The test program plays both sides. As the parent it has PosixProcesses start its own executable
// under the name "ping", then waits on the handle and reads the exit code. As the child it never
// reaches main: the initialiser of kProbeChecked inspects the arguments, descriptors, environment
// and signal mask and ends the process. The exit code is the one channel back, so last address
// numbers used in tests must stay clear of 201 to 204, and 250 means keep running.
extern char** environ;

namespace zel::posix {
namespace {

constexpr int kWrongArguments = 201;
constexpr int kWrongDescriptors = 202;
constexpr int kWrongEnvironment = 203;
constexpr int kSignalsBlocked = 204;
constexpr std::uint8_t kStayRunning = 250;

// Static initialisers get no argc or argv, so the words come from /proc, where a zero byte ends
// each one. If the file cannot be opened the list is empty and the start counts as a normal one.
std::vector<std::string> OwnArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> words;
    std::string word;
    while (std::getline(in, word, '\0')) words.push_back(word);
    return words;
}

// Compares device numbers, so it works without knowing how the descriptor was opened. A closed
// descriptor makes fstat fail and gives false.
bool IsDevNull(int fd) {
    struct stat seen {
    }, null{};
    return fstat(fd, &seen) == 0 && stat("/dev/null", &null) == 0 && seen.st_rdev == null.st_rdev &&
           S_ISCHR(seen.st_mode);
}

// Runs before main in every start of the test program; returns at once
// unless this start is a probe.
[[maybe_unused]] const bool kProbeChecked = [] {
    const auto words = OwnArguments();
    if (words.size() != 6 || words[0] != "ping") return false;
    if (words[1] != "-c" || words[2] != "1" || words[3] != "-W" || words[4] != "1") _exit(kWrongArguments);
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(words[5].c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) _exit(kWrongArguments);
    if (!IsDevNull(0) || !IsDevNull(1) || !IsDevNull(2)) _exit(kWrongDescriptors);
    if (environ == nullptr || environ[0] == nullptr || std::strcmp(environ[0], "LC_ALL=C") != 0 ||
        environ[1] != nullptr) {
        _exit(kWrongEnvironment);
    }
    // A blocked signal stays blocked across fork and exec, and a paused probe would then ignore
    // SIGTERM. With a null new set, sigprocmask just reads the mask.
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    if (sigismember(&mask, SIGTERM) || sigismember(&mask, SIGINT)) _exit(kSignalsBlocked);
    if (d == kStayRunning) pause();
    _exit(static_cast<int>(d));
}();

std::string SelfPath() {
    // readlink adds no terminating zero, so the string is built from the returned length.
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

class PosixProcessesTest : public ::testing::Test {
protected:
    // The probe: a relative or missing candidate is passed over.
    PosixProcesses processes{{"ping", "/nonexistent/ping", SelfPath()}};
};

TEST_F(PosixProcessesTest, TheProbeGetsTheDottedAddressAndNothingElse) {
    for (const Ipv4Address& address :
         {Ipv4Address{127, 0, 0, 1}, Ipv4Address{10, 200, 3, 77}, Ipv4Address{255, 255, 255, 0}}) {
        ProcessHandle probe = processes.StartPing(address);
        ASSERT_NE(probe, ProcessHandle::Null());
        EXPECT_EQ(processes.WaitForProcess(probe, kInfinite), kWaitObject0);
        // No exit code from 0 to 255 equals 0xDEAD, so a value left unwritten fails the
        // comparison, even for the address ending in 0.
        std::uint32_t exitCode = 0xDEAD;
        ASSERT_TRUE(processes.GetExitCodeProcess(probe, &exitCode));
        EXPECT_EQ(exitCode, address[3]) << "201..204 name the check that failed";
        EXPECT_TRUE(processes.CloseProcess(probe));
        EXPECT_FALSE(processes.CloseProcess(probe));
    }
    EXPECT_EQ(processes.OpenHandles(), 0u);
}

TEST_F(PosixProcessesTest, ARunningProbeTimesOutIsStillActiveAndIsReapedWhenClosed) {
    ProcessHandle probe = processes.StartPing({127, 0, 0, kStayRunning});
    ASSERT_NE(probe, ProcessHandle::Null());
    EXPECT_EQ(processes.WaitForProcess(probe, 0), kWaitTimeout);
    EXPECT_EQ(processes.WaitForProcess(probe, 20), kWaitTimeout);
    std::uint32_t exitCode = 0;
    ASSERT_TRUE(processes.GetExitCodeProcess(probe, &exitCode));
    EXPECT_EQ(exitCode, kStillActive);
    EXPECT_TRUE(processes.CloseProcess(probe));
    // No child is left, not even a zombie.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD means no children at all; a running child would have made waitpid return 0, and a
    // zombie its process id.
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(PosixProcessesTest, ATerminatedProbeEndsAtOnceAndIsReaped) {
    ProcessHandle probe = processes.StartPing({127, 0, 0, kStayRunning});
    ASSERT_NE(probe, ProcessHandle::Null());
    EXPECT_EQ(processes.WaitForProcess(probe, 20), kWaitTimeout);
    EXPECT_TRUE(processes.TerminateProcess(probe, 1));
    EXPECT_EQ(processes.WaitForProcess(probe, 10000), kWaitObject0);
    // Starts at the value that must not come back, so a call that wrote nothing would fail below.
    std::uint32_t exitCode = kStillActive;
    ASSERT_TRUE(processes.GetExitCodeProcess(probe, &exitCode));
    EXPECT_NE(exitCode, kStillActive);
    EXPECT_TRUE(processes.TerminateProcess(probe, 1)) << "an ended probe counts as ended";
    EXPECT_TRUE(processes.CloseProcess(probe));
    EXPECT_FALSE(processes.TerminateProcess(probe, 1));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(PosixProcesses, WithoutAProbeProgramNothingStarts) {
    PosixProcesses none({"/nonexistent/ping", "relative/ping", ""});
    EXPECT_EQ(none.StartPing({127, 0, 0, 1}), ProcessHandle::Null());
    // 0x1234 was never handed out, which must give a failure rather than a timeout.
    EXPECT_EQ(none.WaitForProcess(ProcessHandle(0x1234), 0), kWaitFailed);
    std::uint32_t exitCode;
    EXPECT_FALSE(none.GetExitCodeProcess(ProcessHandle(0x1234), &exitCode));
}

TEST(PosixProcesses, TheArgumentVectorIsBuiltFromTheFourNumbers) {
    EXPECT_EQ(PosixProcesses::PingArguments({192, 168, 0, 254}),
              (std::vector<std::string>{"ping", "-c", "1", "-W", "1", "192.168.0.254"}));
}

}  // namespace
}  // namespace zel::posix
