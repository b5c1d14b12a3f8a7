/*
 * Gives the harness its clock, CPU placement, scheduling and background load through Linux system
 * calls and /proc. Times are nanoseconds of the monotonic clock, so stamps and sleep deadlines
 * compare directly, also between processes on the same host. The pinning and raising functions act
 * on the calling thread, so each thread must call them for itself.
 */
#include "bench/latency/Host.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace zel::bench {

std::int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The deadline is absolute, so sleeping again after a signal adds no drift, and a deadline already
// past returns at once.
void SleepUntilNs(std::int64_t deadline) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(deadline % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Starts from the CPUs the caller may use now, so it must run before the caller pins itself. With
// CPUs 0 to 3 the observer gets 3 and the work 0 to 2. A single CPU is shared by both.
CpuPlan PlanCpus() {
    CpuPlan plan{};
    CPU_ZERO(&plan.all);
    sched_getaffinity(0, sizeof plan.all, &plan.all);
    plan.work = plan.all;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (CPU_ISSET(cpu, &plan.all)) {
            plan.observer = cpu;
            break;
        }
    }
    if (CPU_COUNT(&plan.all) > 1) CPU_CLR(plan.observer, &plan.work);
    plan.workCount = CPU_COUNT(&plan.work);
    return plan;
}

void PinCurrentThread(const cpu_set_t& set) { sched_setaffinity(0, sizeof set, &set); }

void PinCurrentThread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    PinCurrentThread(set);
}

// Runs are joined: CPUs 0, 1, 2 and 5 give "0-2,5".
std::string DescribeCpus(const cpu_set_t& set) {
    std::string text;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
        if (!text.empty()) text += ',';
        text += std::to_string(cpu);
        if (last > cpu) text += '-' + std::to_string(last);
        cpu = last;
    }
    return text;
}

SchedParams ReadScheduling(pid_t tid) {
    SchedParams params;
    params.policy = sched_getscheduler(tid);
    sched_param sp{};
    if (sched_getparam(tid, &sp) == 0) params.priority = sp.sched_priority;
    // -1 is a valid nice value, so only errno tells a failure, and it must be cleared first.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno == 0) params.nice = nice;
    if (params.policy < 0) params.policy = SCHED_OTHER;
    return params;
}

bool ApplyScheduling(const SchedParams& params) {
    const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
    sched_param sp{};
    sp.sched_priority = params.priority;
    bool ok = sched_setscheduler(tid, params.policy, &sp) == 0;
    // The call stands before `ok` so that the nice value is set even when the policy was refused.
    ok = setpriority(PRIO_PROCESS, static_cast<id_t>(tid), params.nice) == 0 && ok;
    return ok;
}

// Tries real-time scheduling first, then the highest nice level. The text returned tells which one
// took effect.
const char* RaiseScheduleKeeper() {
    sched_param sp{};
    sp.sched_priority = 30;
    if (sched_setscheduler(0, SCHED_FIFO, &sp) == 0) return "SCHED_FIFO 30";
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -20) == 0) return "nice -20";
    return "not raised";
}

std::string DescribeScheduling(const SchedParams& params) {
    const char* policy = params.policy == SCHED_FIFO ? "FIFO" : params.policy == SCHED_RR ? "RR" : "OTHER";
    return std::string(policy) + " prio " + std::to_string(params.priority) + " nice " + std::to_string(params.nice);
}

Loader::Loader(const cpu_set_t& set) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        const pid_t child = fork();
        if (child == 0) {
            PinCurrentThread(cpu);
            // Volatile, so that the compiler must keep the endless counting.
            volatile std::uint64_t spin = 0;
            for (;;) spin = spin + 1;
        }
        if (child > 0) children_.push_back(child);
    }
}

Loader::~Loader() {
    // All are signalled before the first wait, so the load ends at nearly the same time on every
    // CPU.
    for (pid_t child : children_) kill(child, SIGKILL);
    for (pid_t child : children_) waitpid(child, nullptr, 0);
}

// A process that is gone gives an empty list. A thread that ends during the walk may be listed
// with an empty name.
std::vector<TaskInfo> ListTasks(pid_t pid) {
    std::vector<TaskInfo> tasks;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return tasks;
    while (dirent* entry = readdir(d)) {
        if (entry->d_name[0] == '.') continue;
        TaskInfo task;
        task.tid = static_cast<pid_t>(std::stol(entry->d_name));
        std::ifstream comm(dir + "/" + entry->d_name + "/comm");
        std::getline(comm, task.name);
        tasks.push_back(task);
    }
    closedir(d);
    return tasks;
}

}  // namespace zel::bench
