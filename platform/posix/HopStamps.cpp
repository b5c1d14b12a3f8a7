/*
 * Stamp claims the next slot of a hop's ring with an atomic add, then fills it in a shared mapping
 * that the first call sets up.
 */
#include "platform/posix/HopStamps.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace zel::posix::hops {
namespace {

Table* Map() {
    const char* path = std::getenv("ZEL_HOP_STAMPS");
    if (path == nullptr || *path == '\0') return nullptr;
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    void* table = MAP_FAILED;
    // The file gets its full size before mapping, since touching pages past its end raises SIGBUS;
    // counts already in it carry on.
    if (::ftruncate(fd, sizeof(Table)) == 0) {
        table = ::mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    return table == MAP_FAILED ? nullptr : static_cast<Table*>(table);
}

Table* TheTable() {
    // A null result is kept too, so a failed setup is not retried.
    static Table* const table = Map();  // mapped for the life of the process
    return table;
}

}  // namespace

void Stamp(Hop hop, std::uint32_t tag) {
    Table* const table = TheTable();
    if (table == nullptr || hop >= kHopCount) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Each stamp its own slot; the harness reads them once the events are through.
    const std::uint64_t n = table->count[hop].fetch_add(1, std::memory_order_relaxed);
    // With n = 65536 the slot is 0 again, overwriting the oldest stamp.
    Entry& entry = table->entries[hop][n % kSlots];
    entry.ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    entry.tag = tag;
}

}  // namespace zel::posix::hops
