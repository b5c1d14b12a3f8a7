/*
 * Runs Windows-style message calls on top of the simulated kernel, which holds the per-thread
 * queues and does the waiting. Posting, getting, peeking and waiting are passed to kernel_ and
 * logged, while translating and dispatching only log. Registered message ids sit apart in one
 * process-wide table with its own lock, so they can be looked up without a queue object.
 */
#include "platform/sim/SimMessageQueue.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "platform/Threads.h"
#include "platform/sim/SimText.h"

namespace zel::sim {

namespace {

// mutex guards both ids and next. next moves on only when a new name is stored, so ids run upward
// without gaps from kFirstRegisteredMessage.
struct Registry {
    std::mutex mutex;
    std::map<std::string, MessageId> ids;
    MessageId next = kFirstRegisteredMessage;
};

// The local static is built once on first use, even when several threads call at the same time.
Registry& MessageRegistry() {
    static Registry registry;
    return registry;
}

// Names are atoms, compared without regard to (ASCII) case.
std::string Fold(const char* name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

std::string Describe(const Message& msg) {
    return Hex(msg.window.value) + " " + Hex(msg.message) + " " + std::to_string(msg.wParam) + " " +
           std::to_string(msg.lParam);
}

}  // namespace

MessageId SimMessageQueue::RegisterWindowMessage(const char* name) {
    MessageId id = 0;
    if (name != nullptr && *name != '\0') {
        Registry& registry = MessageRegistry();
        std::lock_guard lock(registry.mutex);
        const std::string folded = Fold(name);
        auto found = registry.ids.find(folded);
        if (found != registry.ids.end()) {
            id = found->second;
        } else if (registry.next <= kLastRegisteredMessage) {
            // Known names are looked up first, so they still get their id once the range is used
            // up; a new name then gets 0 and is not stored.
            id = registry.next++;
            registry.ids.emplace(folded, id);
        }
    }
    kernel_.Record(std::string("Queue.RegisterWindowMessage ") + (name ? name : "(null)") + " " + Hex(id));
    return id;
}

MessageId SimMessageQueue::RegisteredId(const char* name) {
    if (name == nullptr) return 0;
    Registry& registry = MessageRegistry();
    std::lock_guard lock(registry.mutex);
    auto found = registry.ids.find(Fold(name));
    return found == registry.ids.end() ? 0 : found->second;
}

bool SimMessageQueue::PostThreadMessage(ThreadId thread, MessageId message, WParam wParam, LParam lParam) {
    const bool posted = kernel_.PostMessage(thread, Message{WindowHandle::Null(), message, wParam, lParam});
    kernel_.Record("Queue.PostThreadMessage " + std::to_string(thread) + " " + Hex(message) + " " +
                   std::to_string(wParam) + " " + std::to_string(lParam) + (posted ? "" : " failed"));
    return posted;
}

int SimMessageQueue::GetMessage(Message& msg) {
    const ThreadId self = kernel_.CurrentThreadId();
    // Logged before the wait, so the call shows in the log while the thread is still blocked.
    kernel_.Record("Queue.GetMessage " + std::to_string(self));
    kernel_.WaitMessage(self, msg);
    // The quit message is still handed over in msg; the 0 tells the caller's loop to end.
    return msg.message == kWmQuit ? 0 : 1;
}

bool SimMessageQueue::PeekMessage(Message& msg, std::uint32_t flags) {
    const ThreadId self = kernel_.CurrentThreadId();
    kernel_.EnsureQueue(self);
    const bool found = kernel_.TakeMessage(self, msg, (flags & kPmRemove) != 0);
    kernel_.Record("Queue.PeekMessage " + std::to_string(self) + " " + Hex(flags) + (found ? "" : " empty"));
    return found;
}

void SimMessageQueue::TranslateMessage(const Message& msg) {
    kernel_.Record("Queue.TranslateMessage " + Describe(msg));
}

void SimMessageQueue::DispatchMessage(const Message& msg) {
    // Windows here use the default procedure, which ignores every message.
    kernel_.Record("Queue.DispatchMessage " + Describe(msg));
}

std::uint32_t SimMessageQueue::MsgWaitForMultipleObjectsEx(std::uint32_t count, const TimerHandle* handles,
                                                           std::uint32_t timeoutMs, std::uint32_t wakeMask,
                                                           std::uint32_t flags) {
    kernel_.Record("Queue.MsgWaitForMultipleObjectsEx " + std::to_string(count) + " " +
                   (timeoutMs == kInfinite ? std::string("INFINITE") : std::to_string(timeoutMs)) + " " +
                   Hex(wakeMask) + " " + Hex(flags));
    // Of flags, only kMwmoAlertable affects the wait; the others are just logged.
    return kernel_.Wait(count, handles, timeoutMs, wakeMask, (flags & kMwmoAlertable) != 0);
}

}  // namespace zel::sim
