// What the harness needs from the machine: the monotonic clock, CPU sets,
// the scheduling of threads (read from the daemon's, applied to the floor's),
// and busy processes that load the other cores.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zel::bench {

std::int64_t NowNs();  // CLOCK_MONOTONIC
void SleepUntilNs(std::int64_t deadline);

// The CPUs this process may run on, split into the one the observer spins on
// (the last) and the rest, which carry the daemon, the floor and the load.
struct CpuPlan {
    cpu_set_t all;
    cpu_set_t work;  // everything but the observer's CPU
    int observer = -1;
    int workCount = 0;
};
CpuPlan PlanCpus();
void PinCurrentThread(const cpu_set_t& set);
void PinCurrentThread(int cpu);
std::string DescribeCpus(const cpu_set_t& set);

// Policy, real-time priority and nice value of one thread.
struct SchedParams {
    int policy = SCHED_OTHER;
    int priority = 0;
    int nice = 0;
};
SchedParams ReadScheduling(pid_t tid);
// Applies to the calling thread; false when the system refused.
bool ApplyScheduling(const SchedParams& params);
std::string DescribeScheduling(const SchedParams& params);

// The schedule keepers (the key sources' and the floor's senders) run above
// everything they measure, so that a loaded machine does not hold a send
// back and then let a burst of overdue events out: SCHED_FIFO 30 where
// allowed, else nice -20, else as they are. The calling thread; what it got.
const char* RaiseScheduleKeeper();

// Busy-looping child processes, one per CPU of `set`, each pinned to its CPU.
class Loader {
public:
    explicit Loader(const cpu_set_t& set);
    ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;
    std::size_t Count() const { return children_.size(); }

private:
    std::vector<pid_t> children_;
};

// Thread ids of a process (from /proc/PID/task) with their names (comm).
struct TaskInfo {
    pid_t tid = 0;
    std::string name;
};
std::vector<TaskInfo> ListTasks(pid_t pid);

}  // namespace zel::bench
