// The handles a posix facility hands out: each new one is four past the
// last (the low two bits stay clear, as in Windows handles), from a first
// value the facility chooses. A closed handle is not handed out again. Entries stay where they are while others come
// and go, so a pointer from Find stays valid until its own handle is erased.
//
// Not locked: the facility holds its own mutex around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace zel::posix {

template <typename T>
class HandleTable {
public:
    using Entries = std::map<std::uintptr_t, T>;

    static constexpr std::uintptr_t kStep = 4;

    explicit HandleTable(std::uintptr_t first) : next_(first) {}

    // The new entry's handle.
    std::uintptr_t Add(T value) {
        const std::uintptr_t handle = next_;
        next_ += kStep;
        entries_.emplace(handle, std::move(value));
        return handle;
    }

    // Null for a handle that is not open.
    T* Find(std::uintptr_t handle) {
        auto found = entries_.find(handle);
        return found == entries_.end() ? nullptr : &found->second;
    }
    const T* Find(std::uintptr_t handle) const {
        auto found = entries_.find(handle);
        return found == entries_.end() ? nullptr : &found->second;
    }

    // Closes the handle; false when it was not open.
    bool Erase(std::uintptr_t handle) { return entries_.erase(handle) == 1; }

    // Closes the handle and hands back its entry; nullopt when it was not open.
    std::optional<T> Take(std::uintptr_t handle) {
        auto found = entries_.find(handle);
        if (found == entries_.end()) return std::nullopt;
        std::optional<T> value(std::move(found->second));
        entries_.erase(found);
        return value;
    }

    // Closes every handle and hands back the entries (handles in order); the
    // handles that follow still go on from the last one.
    Entries TakeAll() { return std::exchange(entries_, Entries{}); }
    void Clear() { entries_.clear(); }

    std::size_t Size() const { return entries_.size(); }

    // The open entries in handle order, as (handle, entry) pairs.
    typename Entries::iterator begin() { return entries_.begin(); }
    typename Entries::iterator end() { return entries_.end(); }
    typename Entries::const_iterator begin() const { return entries_.begin(); }
    typename Entries::const_iterator end() const { return entries_.end(); }

private:
    std::uintptr_t next_;
    Entries entries_;
};

}  // namespace zel::posix
