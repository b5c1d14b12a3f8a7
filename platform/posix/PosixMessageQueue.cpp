/*
 * Gives the calling thread its message queue by forwarding to that thread's ThreadLoop, and hands
 * out process-wide ids for named messages. Posting may target another thread, while getting,
 * peeking and waiting act on the caller's own loop and report failure or no message when it has
 * none.
 */
#include "platform/posix/PosixMessageQueue.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Threads.h"
#include "platform/posix/HopStamps.h"
#include "platform/posix/PosixThreadLoop.h"

namespace zel::posix {
namespace {

// Folds only ASCII letters, so "Foo" and "FOO" are the same key; when one name is a prefix of the
// other, the shorter sorts first.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            const int ca = (a[i] >= 'A' && a[i] <= 'Z') ? a[i] + 32 : static_cast<unsigned char>(a[i]);
            const int cb = (b[i] >= 'A' && b[i] <= 'Z') ? b[i] + 32 : static_cast<unsigned char>(b[i]);
            if (ca != cb) return ca < cb;
        }
        return a.size() < b.size();
    }
};

struct MessageNames {
    std::mutex mutex;
    std::map<std::string, MessageId, CaseInsensitiveLess> ids;
    MessageId next = kFirstRegisteredMessage;
};

// The table is never deleted, so it stays usable even while static objects are destroyed at exit.
MessageNames& TheNames() {
    static MessageNames* names = new MessageNames;  // ids live as long as the process
    return *names;
}

}  // namespace

// Returns the same id for a name on every call, whatever its ASCII case, and 0 on failure.
MessageId PosixMessageQueue::RegisterWindowMessage(const char* name) {
    if (name == nullptr || *name == '\0') return 0;
    MessageNames& names = TheNames();
    std::lock_guard lock(names.mutex);
    auto found = names.ids.find(name);
    if (found != names.ids.end()) return found->second;
    // The lookup comes first, so names already registered keep resolving after the id range is
    // used up.
    if (names.next > kLastRegisteredMessage) return 0;
    const MessageId id = names.next++;
    names.ids.emplace(name, id);
    return id;
}

bool PosixMessageQueue::PostThreadMessage(ThreadId thread, MessageId message, WParam wParam, LParam lParam) {
    Message msg;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    // Stamped before posting, since the receiving thread may take the message at once.
    hops::Stamp(hops::kPosted, message);
    return PostToThread(thread, msg);
}

int PosixMessageQueue::GetMessage(Message& msg) {
    ThreadLoop* loop = ThreadLoop::Current();
    return loop == nullptr ? -1 : loop->Get(msg);
}

bool PosixMessageQueue::PeekMessage(Message& msg, std::uint32_t flags) {
    ThreadLoop* loop = ThreadLoop::Current();
    return loop != nullptr && loop->Peek(msg, (flags & kPmRemove) != 0);
}

// No keyboard messages reach a posix queue, so there is nothing to translate.
void PosixMessageQueue::TranslateMessage(const Message&) {}

// Every window here has the default procedure, which ignores the message.
void PosixMessageQueue::DispatchMessage(const Message&) {}

std::uint32_t PosixMessageQueue::MsgWaitForMultipleObjectsEx(std::uint32_t count, const TimerHandle* handles,
                                                             std::uint32_t timeoutMs, std::uint32_t wakeMask,
                                                             std::uint32_t flags) {
    // The limit itself is refused, so at most kMaximumWaitObjects - 1 handles are accepted; a
    // count of 0 may come with null handles.
    if (count >= kMaximumWaitObjects || (count > 0 && handles == nullptr)) return kWaitFailed;
    ThreadLoop* loop = ThreadLoop::Current();
    if (loop == nullptr) return kWaitFailed;
    // These shared pointers keep the timers alive for the whole wait, as the loop is given only
    // raw pointers.
    std::array<std::shared_ptr<TimerObject>, kMaximumWaitObjects> held;
    std::array<TimerObject*, kMaximumWaitObjects> timers{};
    for (std::uint32_t i = 0; i < count; ++i) {
        held[i] = timers_.Resolve(handles[i]);
        if (!held[i]) return kWaitFailed;  // as for any handle that is not a timer
        timers[i] = held[i].get();
    }
    return loop->Wait(std::span<TimerObject* const>(timers.data(), count), timeoutMs, wakeMask,
                      (flags & kMwmoAlertable) != 0);
}

}  // namespace zel::posix
