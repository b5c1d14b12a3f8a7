// Thread message queues and the alertable wait on the user32 message calls.
#pragma once

#include "platform/MessageQueue.h"

namespace zel::win32 {

// Wraps the thread message calls behind IMessageQueue and declares no fields, so it keeps no queue
// state of its own.
class Win32MessageQueue final : public IMessageQueue {
public:
    MessageId RegisterWindowMessage(const char* name) override;
    bool PostThreadMessage(ThreadId thread, MessageId message, WParam wParam, LParam lParam) override;
    // An int and not a bool, as the Win32 call has three outcomes: above 0 for a message, 0 for
    // WM_QUIT, -1 for an error.
    int GetMessage(Message& msg) override;
    bool PeekMessage(Message& msg, std::uint32_t flags) override;
    void TranslateMessage(const Message& msg) override;
    void DispatchMessage(const Message& msg) override;
    std::uint32_t MsgWaitForMultipleObjectsEx(std::uint32_t count, const TimerHandle* handles, std::uint32_t timeoutMs,
                                              std::uint32_t wakeMask, std::uint32_t flags) override;
};

}  // namespace zel::win32
