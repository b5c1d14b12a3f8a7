/*
 * Stands in for the whole operating system with fixed answers and small in-memory buffers.
 * Messages posted to a thread wait in that thread's ring until the thread chosen as current peeks
 * them or the queues are cleared. Bytes reach the core by two routes: a device read stays pending
 * until the benchmark completes it, and peer bytes are queued first and then received. Input
 * records end in a counter and a short history. Nothing here blocks, so a caller has to supply
 * messages and bytes before the core asks for them.
 */
#include "bench/common/QuietPlatform.h"

#include <algorithm>
#include <cstring>

namespace zel::bench {

// The same object is passed twelve times, once for each interface it implements.
QuietPlatform::QuietPlatform()
    : platform_{*this, *this, *this, *this, *this, *this, *this, *this, *this, *this, *this, *this} {}

// Only looks: a thread that has no ring yet counts as having nothing waiting and is not given one.
std::size_t QuietPlatform::Waiting(ThreadId thread) const {
    for (const Ring& ring : rings_) {
        if (ring.thread == thread) return ring.count;
    }
    return 0;
}

// Rings stay assigned to their threads and the old messages stay in the array; with a count of 0
// they are out of reach.
void QuietPlatform::ClearQueues() {
    for (Ring& ring : rings_) {
        ring.head = 0;
        ring.count = 0;
    }
}

// The start routine is never run and the id is left unwritten.
ThreadHandle QuietPlatform::CreateThread(ThreadStartRoutine start, void* parameter, ThreadId* id) {
    return ThreadHandle::Null();
}
bool QuietPlatform::SetThreadPriority(ThreadHandle thread, int priority) { return true; }
bool QuietPlatform::SetPriorityClass(std::uint32_t priorityClass) { return true; }
std::uint32_t QuietPlatform::WaitForThread(ThreadHandle thread, std::uint32_t timeoutMs) { return kWaitFailed; }
bool QuietPlatform::CloseThread(ThreadHandle thread) { return false; }

// Keeps the pointer, not a copy, so a name must stay valid as long as this object is used.
MessageId QuietPlatform::RegisterWindowMessage(const char* name) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        // The table fills from the front, so the first empty slot means the name is new. Claiming
        // it here makes the comparison below match at once: the first name gets
        // kFirstRegisteredMessage, a second one that value plus 1, and the first name asked for
        // again gets its old id.
        if (names_[i] == nullptr) names_[i] = name;
        if (std::strcmp(names_[i], name) == 0) return static_cast<MessageId>(kFirstRegisteredMessage + i);
    }
    // All 32 slots hold other names.
    return 0;
}

QuietPlatform::Ring* QuietPlatform::RingOf(ThreadId thread, bool make) {
    // Thread 0 marks a free ring, so it cannot own one.
    if (thread == 0) return nullptr;
    for (Ring& ring : rings_) {
        if (ring.thread == thread) return &ring;
    }
    if (!make) return nullptr;
    // Reached only after the search for an existing ring has failed; claiming a free one earlier
    // could give a thread two rings. Rings are not given back, so a ninth thread gets none.
    for (Ring& ring : rings_) {
        if (ring.thread == 0) {
            ring.thread = thread;
            return &ring;
        }
    }
    return nullptr;
}

bool QuietPlatform::PostThreadMessage(ThreadId thread, MessageId message, WParam wParam, LParam lParam) {
    Ring* ring = RingOf(thread, true);
    // A full ring refuses the new message and keeps the old ones, so a benchmark that never
    // empties its queues soon measures refused posts.
    if (ring == nullptr || message == 0 || ring->count == kRingSize) {
        ++postsDropped_;
        return false;
    }
    // The free slot lies just behind the newest message, wrapping at the end: with head 60 and 10
    // waiting, 70 % 64 gives slot 6.
    Message& slot = ring->messages[(ring->head + ring->count) % kRingSize];
    // Slots are reused, so fields not set below must not keep values from an earlier message.
    slot = Message{};
    slot.message = message;
    slot.wParam = wParam;
    slot.lParam = lParam;
    ++ring->count;
    return true;
}

bool QuietPlatform::PeekMessage(Message& msg, std::uint32_t flags) {
    // The first peek of a thread claims its ring, even if nothing was posted to it.
    Ring* ring = RingOf(current_, true);
    if (ring == nullptr || ring->count == 0) return false;
    msg = ring->messages[ring->head];
    // Without kPmRemove the message stays at the head and the next peek returns it again.
    if ((flags & kPmRemove) != 0) {
        ring->head = (ring->head + 1) % kRingSize;
        --ring->count;
    }
    return true;
}

int QuietPlatform::GetMessage(Message& msg) {
    // Nothing else can post while this thread would block: an empty queue ends the loop.
    if (!PeekMessage(msg, kPmRemove)) return -1;
    // The quit message is taken off the queue like the others, but is reported as 0 so that the
    // caller's loop ends.
    return msg.message == kWmQuit ? 0 : 1;
}

std::uint32_t QuietPlatform::MsgWaitForMultipleObjectsEx(std::uint32_t count, const TimerHandle* handles,
                                                         std::uint32_t timeoutMs, std::uint32_t wakeMask,
                                                         std::uint32_t flags) {
    // Answers at once whatever the timeout. The index after the last handle means that a message
    // is waiting: with 2 handles that is kWaitObject0 + 2. A timer is never reported as due.
    return Waiting(current_) > 0 ? kWaitObject0 + count : kWaitTimeout;
}

TimerHandle QuietPlatform::CreateWaitableTimer(bool manualReset, const char* name) { return TimerHandle(0x71); }
bool QuietPlatform::SetWaitableTimer(TimerHandle timer, std::int64_t dueTime100ns, std::int32_t periodMs) {
    return true;
}
bool QuietPlatform::CancelWaitableTimer(TimerHandle timer) { return true; }
bool QuietPlatform::CloseTimer(TimerHandle timer) { return true; }

DeviceHandle QuietPlatform::CreateFile(const char* path, std::uint32_t access, std::uint32_t shareMode,
                                       std::uint32_t creation, std::uint32_t flags) {
    // The path must match exactly, letter case included. Each open of it returns the same handle,
    // and no count of opens is kept.
    if (devicePath_ != nullptr && path != nullptr && std::strcmp(path, devicePath_) == 0) return kDevice;
    lastError_ = kErrorFileNotFound;
    return DeviceHandle::Invalid();
}

bool QuietPlatform::CloseDevice(DeviceHandle device) {
    if (device != kDevice) return false;
    // A pending read is ended with an error and no bytes, so its routine runs inside this call,
    // before the close returns.
    if (readRoutine_ != nullptr) CompleteReadWith(kErrorOperationAborted, nullptr, 0);
    return true;
}

bool QuietPlatform::ReadFileEx(DeviceHandle device, void* buffer, std::uint32_t size, Overlapped* overlapped,
                               CompletionRoutine routine) {
    // One read can be pending at a time; a second is refused and leaves the first untouched.
    if (device != kDevice || readRoutine_ != nullptr) {
        lastError_ = kErrorInvalidHandle;
        return false;
    }
    // Only pointers are kept, so the buffer and the Overlapped must live until the read completes
    // or the device is closed.
    readBuffer_ = buffer;
    readSize_ = size;
    readOverlapped_ = overlapped;
    readRoutine_ = routine;
    return true;
}

bool QuietPlatform::CompleteRead(const void* bytes, std::uint32_t size) {
    if (readRoutine_ == nullptr) return false;
    CompleteReadWith(kErrorSuccess, bytes, size);
    return true;
}

void QuietPlatform::CompleteReadWith(std::uint32_t error, const void* bytes, std::uint32_t size) {
    // Bytes beyond the size of the read are dropped, not kept for the next one: 16 bytes offered
    // to a read of 8 deliver the first 8.
    const std::uint32_t n = std::min(size, readSize_);
    if (n > 0 && bytes != nullptr) std::memcpy(readBuffer_, bytes, n);
    const CompletionRoutine routine = readRoutine_;
    Overlapped* overlapped = readOverlapped_;
    // Cleared before the call so that the routine can start the next read itself; ReadFileEx would
    // refuse it while this one still counted as pending.
    readRoutine_ = nullptr;
    routine(error, n, overlapped);
}

bool QuietPlatform::WriteFileEx(DeviceHandle device, const void* buffer, std::uint32_t size, Overlapped* overlapped,
                                CompletionRoutine routine) {
    // Accepted and never completed: the benchmarks and counts need no writes.
    if (device == kDevice) return true;
    lastError_ = kErrorInvalidHandle;
    return false;
}

bool QuietPlatform::DeviceIoControl(DeviceHandle device, std::uint32_t code, const void* in, std::uint32_t inSize,
                                    void* out, std::uint32_t outSize, std::uint32_t* bytesReturned) {
    lastError_ = kErrorInvalidHandle;
    return false;
}

SocketHandle QuietPlatform::socket(int family, int type, int protocol) {
    wsaError_ = 10050;  // WSAENETDOWN
    return kInvalidSocket;
}

bool QuietPlatform::FeedPeer(const std::uint8_t* bytes, std::size_t size) {
    // All or nothing: a block that does not fit leaves the buffer as it was. The subtraction
    // cannot wrap, as peerCount_ never exceeds the buffer's size.
    if (size > peer_.size() - peerCount_) return false;
    // Writes on behind the bytes still waiting: with head 4000 and 90 waiting, the first byte goes
    // to 4090 and the seventh to 0.
    for (std::size_t i = 0; i < size; ++i) peer_[(peerHead_ + peerCount_ + i) % peer_.size()] = bytes[i];
    peerCount_ += size;
    return true;
}

int QuietPlatform::recv(SocketHandle s, void* buffer, int length, int flags) {
    if (s != kPeerSocket || length < 0) {
        wsaError_ = 10038;  // WSAENOTSOCK
        return kSocketError;
    }
    // An empty buffer is an error and not a result of 0, which in socket terms would mean that the
    // peer had closed the connection.
    if (peerCount_ == 0) {
        wsaError_ = 10035;  // WSAEWOULDBLOCK
        return kSocketError;
    }
    const std::size_t n = std::min(peerCount_, static_cast<std::size_t>(length));
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < n; ++i) out[i] = peer_[(peerHead_ + i) % peer_.size()];
    peerHead_ = (peerHead_ + n) % peer_.size();
    peerCount_ -= n;
    return static_cast<int>(n);
}

int QuietPlatform::IoctlFionread(SocketHandle s, std::uint32_t* count) {
    if (s != kPeerSocket || count == nullptr) return kSocketError;
    *count = static_cast<std::uint32_t>(peerCount_);
    return 0;
}

std::uint32_t QuietPlatform::SendInput(std::uint32_t count, const InputRecord* records) {
    for (std::uint32_t i = 0; i < count; ++i) {
        // The running total also picks the slot, so the 33rd record overwrites the first.
        recent_[recordsSent_ % kRecentRecords] = records[i];
        ++recordsSent_;
    }
    return count;
}

ThreadId QuietPlatform::GetWindowThreadProcessId(WindowHandle window, std::uint32_t* processId) {
    // Written for a null window too; only the returned thread id tells the two cases apart.
    if (processId != nullptr) *processId = 0x1234;
    return window == WindowHandle::Null() ? 0 : 0x4321;
}

std::int16_t QuietPlatform::VkKeyScanEx(char character, KeyboardLayout layout) {
    const KeyboardLayoutTable* table = FindKeyboardLayout(layout);
    // A layout without a table answers as if the character could not be typed.
    return table ? LayoutVkKeyScan(*table, character) : kVkScanNone;
}

std::uint32_t QuietPlatform::MapVirtualKeyEx(std::uint32_t code, std::uint32_t mapType, KeyboardLayout layout) {
    const KeyboardLayoutTable* table = FindKeyboardLayout(layout);
    return table ? LayoutMapVirtualKey(*table, code, mapType) : 0;
}

std::int32_t QuietPlatform::KeyCharacter(std::uint8_t vk, std::uint16_t modifiers, bool capsLock,
                                         KeyboardLayout layout) {
    const KeyboardLayoutTable* table = FindKeyboardLayout(layout);
    return table ? LayoutKeyCharacter(*table, vk, modifiers, capsLock) : kKeyTypesNothing;
}

long QuietPlatform::RegOpenKeyEx(SettingsKey root, const char* subKey, std::uint32_t options, std::uint32_t access,
                                 SettingsKey* key) {
    return kErrorFileNotFound;
}
long QuietPlatform::RegQueryValueEx(SettingsKey key, const char* name, std::uint32_t* type, std::uint8_t* data,
                                    std::uint32_t* size) {
    return kErrorFileNotFound;
}

bool QuietPlatform::ReportEvent(EventSource source, std::uint16_t type, std::uint16_t category, std::uint32_t eventId,
                                std::uint16_t stringCount, const char* const* strings) {
    // The event's strings are not looked at; only the number of events and the latest id remain.
    ++eventsReported_;
    lastEventId_ = eventId;
    return true;
}

}  // namespace zel::bench
