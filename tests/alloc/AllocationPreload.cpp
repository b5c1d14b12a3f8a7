// The allocation counter as a preloaded library, for a whole program that
// was not built to count (the daemon under the latency harness and the
// posix key-path test):
//   LD_PRELOAD=libzel_alloc_count.so ZEL_ALLOC_COUNTER=FILE zelservice ...
// Every malloc, calloc, realloc and aligned allocation of the process adds
// one to a 64-bit count kept in FILE (made, and mapped shared), which the
// caller reads whenever it likes. operator new reaches malloc, so it is
// counted there.
//
// To find where they come from, write a number N into the second 64-bit word
// of FILE: the next N allocations print their call stacks on standard error
// (the daemon's log under the harness), one "allocation:" line and the
// frames each.
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "tests/alloc/AllocationCounter.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// The count, then the number of call stacks still to print.
std::atomic<std::uint64_t>* g_shared = nullptr;
thread_local bool t_tracing = false;

void Traced(std::size_t size) {
    zel::alloc::Note(size);
    if (g_shared == nullptr || t_tracing) return;
    std::atomic<std::uint64_t>& left = g_shared[1];
    std::uint64_t n = left.load(std::memory_order_relaxed);
    while (n > 0 && !left.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
    if (n == 0) return;
    t_tracing = true;
    static const char kHeader[] = "allocation:\n";
    [[maybe_unused]] auto wrote = ::write(STDERR_FILENO, kHeader, sizeof kHeader - 1);
    void* frames[24];
    backtrace_symbols_fd(frames, backtrace(frames, 24), STDERR_FILENO);
    t_tracing = false;
}

__attribute__((constructor)) void MapCounter() {
    const char* path = std::getenv("ZEL_ALLOC_COUNTER");
    if (path == nullptr || *path == '\0') return;
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    void* shared = MAP_FAILED;
    if (::ftruncate(fd, 2 * sizeof(std::uint64_t)) == 0) {
        shared = ::mmap(nullptr, 2 * sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    if (shared == MAP_FAILED) return;
    // backtrace loads its unwinder on first use, which allocates: do that now.
    void* frames[4];
    t_tracing = true;
    backtrace(frames, 4);
    t_tracing = false;
    g_shared = static_cast<std::atomic<std::uint64_t>*>(shared);
    zel::alloc::CountInto(g_shared);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    Traced(size);
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    Traced(count * size);
    return __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size) {
    Traced(size);
    return __libc_realloc(p, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    Traced(size);
    return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
    Traced(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    Traced(size);
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"
