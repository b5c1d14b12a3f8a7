// The records of the reads and writes Win32Devices has outstanding, and the
// rule for a completion that comes after its handle was closed. No Win32
// header here: the rule is checked by the host's tests.
//
// A request takes a record holding the system's record (System: the
// OVERLAPPED the system completes), the caller's Overlapped and routine, and
// a data buffer of its own: a read lands there and reaches the caller's
// buffer only when it is delivered; a write is copied there when it starts.
//
// Each record carries the generation of the handle it was issued on. Every
// open of a device gets a new generation and its close retires it, so a
// handle value the system hands out again is told apart. A completion whose
// generation is no longer its handle's is stale: it is dropped, its record
// is free again, and neither the caller's buffer nor its Overlapped is
// touched (by then they serve the caller's next request). Its caller has
// already been told at the close: a request the system still held when its
// handle was closed completes for its caller there, once, as aborted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/Device.h"
#include "platform/Types.h"

namespace zel::win32 {

template <typename System, std::size_t Count>
class IoRequestPool {
public:
    // The largest read or write: a pendant frame is 14 bytes.
    static constexpr std::uint32_t kDataSize = 64;

    struct Record {
        System system{};  // first, so that the system's record leads back here
        Overlapped* caller = nullptr;
        CompletionRoutine routine = nullptr;
        void* target = nullptr;  // the caller's buffer of a read
        std::uint32_t size = 0;
        bool read = false;
        std::atomic<std::uintptr_t> device{0};
        std::atomic<std::uint64_t> generation{0};
        std::atomic<std::uint32_t> thread{0};
        std::atomic<bool> busy{false};
        alignas(8) unsigned char data[kDataSize] = {};
    };

    // A handle has been opened: its requests from now on carry a new
    // generation. Beyond Count open handles a handle goes untracked, and its
    // completions are always delivered.
    void Opened(std::uintptr_t device) {
        std::lock_guard lock(mutex_);
        OpenHandle* free = nullptr;
        for (OpenHandle& open : open_) {
            if (open.device == device) free = &open;  // a close that was missed
            if (free == nullptr && open.device == 0) free = &open;
        }
        if (free == nullptr) return;
        free->device = device;
        free->generation = ++lastGeneration_;
    }

    // The handle is being closed by `thread`: its generation is retired, and
    // each request of that thread the system still holds on it completes for
    // its caller now with kErrorOperationAborted and no bytes. The records
    // stay taken until the system completes them; those completions are
    // stale. Returns how many requests were completed so.
    std::size_t Closed(std::uintptr_t device, std::uint32_t thread) {
        std::uint64_t retired = 0;
        {
            std::lock_guard lock(mutex_);
            for (OpenHandle& open : open_) {
                if (open.device == device) {
                    retired = open.generation;
                    open = OpenHandle{};
                }
            }
        }
        if (retired == 0) return 0;
        std::size_t told = 0;
        for (Record& record : records_) {
            if (record.busy.load(std::memory_order_acquire) && record.thread.load() == thread &&
                record.device.load() == device && record.generation.load() == retired) {
                ++told;
                record.routine(kErrorOperationAborted, 0, record.caller);
            }
        }
        return told;
    }

    // A record for a request on `device` issued by `thread`; null when all
    // are taken or the request is larger than kDataSize. A write's bytes are
    // copied into the record here.
    Record* Claim(std::uintptr_t device, std::uint32_t thread, Overlapped* caller, CompletionRoutine routine,
                  void* target, const void* source, std::uint32_t size, bool read) {
        if (size > kDataSize) return nullptr;
        const std::uint64_t generation = GenerationOf(device);
        for (Record& record : records_) {
            bool expected = false;
            if (!record.busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) continue;
            record.system = System{};
            record.caller = caller;
            record.routine = routine;
            record.target = target;
            record.size = size;
            record.read = read;
            record.device.store(device);
            record.generation.store(generation);
            record.thread.store(thread);
            if (!read && size != 0) std::memcpy(record.data, source, size);
            return &record;
        }
        return nullptr;
    }

    // A request the system did not take.
    void Release(Record* record) { record->busy.store(false, std::memory_order_release); }

    static Record* FromSystem(System* system) { return reinterpret_cast<Record*>(system); }

    // The system completed the record. A current one is delivered: a read's
    // bytes reach the caller's buffer, the caller's Overlapped gets the
    // system's bookkeeping, the record is free and then the caller's routine
    // runs (and may start the next request at once). A stale one is only
    // freed. True when delivered.
    bool Complete(Record* record, std::uint32_t error, std::uint32_t bytes, std::uintptr_t internal,
                  std::uintptr_t internalHigh) {
        const bool current = record->generation.load() == GenerationOf(record->device.load());
        if (!current) {
            Release(record);
            return false;
        }
        Overlapped* caller = record->caller;
        CompletionRoutine routine = record->routine;
        if (record->read && bytes != 0) {
            std::memcpy(record->target, record->data, bytes < record->size ? bytes : record->size);
        }
        caller->internal = internal;
        caller->internalHigh = internalHigh;
        Release(record);
        routine(error, bytes, caller);
        return true;
    }

    // Requests `thread` issued on `device` that the system has not completed.
    bool HasPending(std::uintptr_t device, std::uint32_t thread) const {
        const std::uint64_t generation = GenerationOf(device);
        for (const Record& record : records_) {
            if (record.busy.load(std::memory_order_acquire) && record.device.load() == device &&
                record.thread.load() == thread && record.generation.load() == generation) {
                return true;
            }
        }
        return false;
    }

    std::size_t Taken() const {
        std::size_t taken = 0;
        for (const Record& record : records_) taken += record.busy.load() ? 1 : 0;
        return taken;
    }

private:
    struct OpenHandle {
        std::uintptr_t device = 0;
        std::uint64_t generation = 0;
    };

    std::uint64_t GenerationOf(std::uintptr_t device) const {
        std::lock_guard lock(mutex_);
        for (const OpenHandle& open : open_) {
            if (open.device == device) return open.generation;
        }
        return 0;
    }

    Record records_[Count];
    mutable std::mutex mutex_;
    OpenHandle open_[Count];
    std::uint64_t lastGeneration_ = 0;
};

}  // namespace zel::win32
