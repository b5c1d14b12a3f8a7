/*
 * Keeps a running total of allocations and, while a window is armed, the size and call stack of
 * the first one. The replaced operator new forms, or Note in a preload build, feed one counting
 * routine, which adds to whichever counter is current. A window is the difference between two
 * readings of that total, so other threads' allocations count too. The armed and captured flags
 * are shared by the whole process, so windows must follow one another, not overlap.
 */
#include "tests/alloc/AllocationCounter.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace zel::alloc {
namespace {

// The count lives here, or where a preloaded counter put it (a file the
// harness reads; see AllocationPreload.cpp).
std::atomic<std::uint64_t> g_ownCount{0};
std::atomic<std::atomic<std::uint64_t>*> g_count{&g_ownCount};
std::atomic<bool> g_armed{false};
std::atomic<bool> g_captured{false};
std::size_t g_firstSize = 0;
void* g_firstStack[32];
int g_firstDepth = 0;
thread_local bool t_inCapture = false;

// The total rises whether or not a window is armed. The exchange on g_captured lets a single
// thread fill the capture fields. If backtrace allocates, that call re-enters here, is counted and
// returns at the t_inCapture test.
void Count(std::size_t size) {
    g_count.load(std::memory_order_relaxed)->fetch_add(1, std::memory_order_relaxed);
    if (!g_armed.load(std::memory_order_relaxed) || t_inCapture) return;
    bool expected = false;
    if (!g_captured.compare_exchange_strong(expected, true)) return;
    t_inCapture = true;
    g_firstSize = size;
    g_firstDepth = backtrace(g_firstStack, 32);
    t_inCapture = false;
}

}  // namespace

void Note(std::size_t size) { Count(size); }

// Carries the count so far over before switching, so the total does not restart. The counter must
// outlive every later allocation.
void CountInto(std::atomic<std::uint64_t>* counter) {
    counter->store(g_ownCount.load());
    g_count.store(counter);
}

namespace {

#ifndef ZEL_ALLOC_PRELOAD
void* Allocate(std::size_t size) {
    Count(size);
    // malloc(0) may return null, which would be taken for exhaustion here.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    Count(size);
    const auto a = static_cast<std::size_t>(alignment);
    // Rounds the size up to a multiple of the alignment: 20 bytes at 16 become 35 / 16 * 16 = 32.
    void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
#endif

// backtrace loads its unwinder on first use, which allocates: do that early.
const bool g_warm = [] {
    void* frames[4];
    return backtrace(frames, 4) > 0;
}();

}  // namespace

std::uint64_t Allocations() { return g_count.load(std::memory_order_relaxed)->load(std::memory_order_relaxed); }

AllocationWindow::AllocationWindow() : start_(Allocations()) {
    // Cleared before arming, or an earlier window's capture would block this one's.
    g_captured.store(false);
    g_armed.store(true);
}

AllocationWindow::~AllocationWindow() { g_armed.store(false); }

std::uint64_t AllocationWindow::Count() const { return Allocations() - start_; }

// Building the text allocates, so take Count() first.
std::string AllocationWindow::FirstAllocation() const {
    if (!g_captured.load()) return {};
    std::string text = "first allocation: " + std::to_string(g_firstSize) + " bytes at\n";
    char** symbols = backtrace_symbols(g_firstStack, g_firstDepth);
    for (int i = 0; i < g_firstDepth; ++i) {
        text += "  ";
        text += symbols ? symbols[i] : "?";
        text += '\n';
    }
    // The symbols are one malloc block, so a single free releases them all.
    std::free(symbols);
    return text;
}

}  // namespace zel::alloc

#ifndef ZEL_ALLOC_PRELOAD
// The replaced global allocation functions. A preloaded counter counts at
// malloc instead, which these reach anyway.
void* operator new(std::size_t size) { return zel::alloc::Allocate(size); }
void* operator new[](std::size_t size) { return zel::alloc::Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return zel::alloc::Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return zel::alloc::Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return zel::alloc::AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return zel::alloc::AllocateAligned(size, alignment);
}
// Both allocation helpers return memory that free accepts, so every delete form ends there.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif
