// Sim message queues over the kernel's per-thread queues. Registered message
// ids are process-wide, as RegisterWindowMessage's are: every SimMessageQueue
// gives the same name the same id.
#pragma once

#include "platform/MessageQueue.h"
#include "platform/sim/SimKernel.h"

namespace zel::sim {

class SimMessageQueue final : public IMessageQueue {
public:
    explicit SimMessageQueue(SimKernel& kernel) : kernel_(kernel) {}

    MessageId RegisterWindowMessage(const char* name) override;
    bool PostThreadMessage(ThreadId thread, MessageId message, WParam wParam, LParam lParam) override;
    int GetMessage(Message& msg) override;
    bool PeekMessage(Message& msg, std::uint32_t flags) override;
    void TranslateMessage(const Message& msg) override;
    void DispatchMessage(const Message& msg) override;
    std::uint32_t MsgWaitForMultipleObjectsEx(std::uint32_t count, const TimerHandle* handles, std::uint32_t timeoutMs,
                                              std::uint32_t wakeMask, std::uint32_t flags) override;

    // The id registered for a name, or 0 when the name was never registered.
    static MessageId RegisteredId(const char* name);

private:
    SimKernel& kernel_;
};

}  // namespace zel::sim
