// Thread message queues, registered messages and the alertable wait.
//
// Every thread gets its queue on its first PeekMessage or GetMessage call;
// posting to a thread that has none (or to id 0) fails. Completion routines of
// device I/O (Device.h) run on the issuing thread only inside
// MsgWaitForMultipleObjectsEx with kMwmoAlertable, never elsewhere. Socket
// notifications (Socket.h) arrive as window messages in the queue of the
// thread that created the socket's sink window.
#pragma once

#include "platform/Types.h"

namespace zel {

inline constexpr MessageId kWmQuit = 0x0012;            // WM_QUIT
inline constexpr MessageId kWmPowerBroadcast = 0x0218;  // WM_POWERBROADCAST
inline constexpr WParam kPbtApmSuspend = 0x4;           // PBT_APMSUSPEND
inline constexpr WParam kPbtApmResumeAutomatic = 0x12;  // PBT_APMRESUMEAUTOMATIC

// Registered message ids lie in this range, as RegisterWindowMessage's do.
inline constexpr MessageId kFirstRegisteredMessage = 0xC000;
inline constexpr MessageId kLastRegisteredMessage = 0xFFFF;

inline constexpr std::uint32_t kPmNoRemove = 0x0000;  // PM_NOREMOVE
inline constexpr std::uint32_t kPmRemove = 0x0001;    // PM_REMOVE
inline constexpr std::uint32_t kQsAllInput = 0x1FF;   // the wake mask the driver thread uses
inline constexpr std::uint32_t kMwmoAlertable = 0x2;  // MWMO_ALERTABLE
// MWMO_INPUTAVAILABLE: also wake for messages a peek has already seen.
inline constexpr std::uint32_t kMwmoInputAvailable = 0x4;

// MSG, reduced to what the service reads.
struct Message {
    WindowHandle window;  // null for a thread message
    MessageId message = 0;
    WParam wParam = 0;
    LParam lParam = 0;
};

class IMessageQueue {
public:
    virtual ~IMessageQueue() = default;

    // RegisterWindowMessageA: the same name gives the same id for the life of
    // the process; distinct names give distinct ids; 0 on failure.
    virtual MessageId RegisterWindowMessage(const char* name) = 0;
    // PostThreadMessageA: never blocks; false when the thread has no queue,
    // the id is 0 or the queue is full.
    virtual bool PostThreadMessage(ThreadId thread, MessageId message, WParam wParam, LParam lParam) = 0;
    // GetMessageA(&msg, NULL, 0, 0): blocks; 0 for WM_QUIT, -1 on failure,
    // otherwise non-zero. Not alertable.
    virtual int GetMessage(Message& msg) = 0;
    // PeekMessageA(&msg, NULL, 0, 0, flags): true when a message was there.
    // Creates the calling thread's queue. Not alertable.
    virtual bool PeekMessage(Message& msg, std::uint32_t flags) = 0;
    virtual void TranslateMessage(const Message& msg) = 0;
    // DispatchMessageA: to the window procedure of msg.window; a thread
    // message (no window) goes nowhere.
    virtual void DispatchMessage(const Message& msg) = 0;
    // MsgWaitForMultipleObjectsEx(count, handles, timeout, wakeMask, flags).
    // The handles are waitable timers (Timer.h). Returns kWaitObject0 + i when
    // handle i is signalled (a synchronization timer is reset by this wait),
    // kWaitObject0 + count when a message is waiting, kWaitIoCompletion after
    // running queued completion routines (alertable only), kWaitTimeout.
    virtual std::uint32_t MsgWaitForMultipleObjectsEx(std::uint32_t count, const TimerHandle* handles,
                                                      std::uint32_t timeoutMs, std::uint32_t wakeMask,
                                                      std::uint32_t flags) = 0;
};

}  // namespace zel
