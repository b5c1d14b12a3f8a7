// Thread message queues, registered messages and the alertable wait on the
// per-thread loop (PosixThreadLoop.h).
//
// Registered ids come from one process-wide table of names (compared without
// regard to case, as atoms are), from 0xC000 upwards. Window messages go to
// the queue of the window's thread like thread messages; every window of this
// platform has the default procedure, so dispatching one has no effect.
#pragma once

#include "platform/MessageQueue.h"
#include "platform/posix/PosixTimers.h"

namespace zel::posix {

class PosixMessageQueue final : public IMessageQueue {
public:
    explicit PosixMessageQueue(PosixTimers& timers) : timers_(timers) {}

    MessageId RegisterWindowMessage(const char* name) override;
    bool PostThreadMessage(ThreadId thread, MessageId message, WParam wParam, LParam lParam) override;
    int GetMessage(Message& msg) override;
    bool PeekMessage(Message& msg, std::uint32_t flags) override;
    void TranslateMessage(const Message& msg) override;
    void DispatchMessage(const Message& msg) override;
    std::uint32_t MsgWaitForMultipleObjectsEx(std::uint32_t count, const TimerHandle* handles, std::uint32_t timeoutMs,
                                              std::uint32_t wakeMask, std::uint32_t flags) override;

private:
    PosixTimers& timers_;
};

}  // namespace zel::posix
