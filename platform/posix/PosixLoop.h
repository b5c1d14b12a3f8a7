// Hooks into the per-thread loop of the posix platform.
//
// Each thread that owns a message queue waits on one epoll set: its queue's
// eventfd, the timerfds of the timers it waits on, and descriptors watched
// here. The device and socket facilities use these hooks to complete I/O as
// completion routines and to turn socket readiness into messages.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/Device.h"
#include "platform/MessageQueue.h"
#include "platform/Types.h"

namespace zel::posix {

// Posts a thread message or window message (msg.window set) to a thread's
// queue; false when the thread has no queue. Thread-safe, never blocks.
bool PostToThread(ThreadId thread, const Message& msg);

// Queues a completion routine to run on that thread in its next alertable
// MsgWaitForMultipleObjectsEx. Thread-safe.
bool QueueApc(ThreadId thread, std::function<void()> apc);
// The same for an I/O completion routine and its arguments, in order with the
// others, without allocating (the key path's reads complete this way).
bool QueueCompletion(ThreadId thread, CompletionRoutine routine, std::uint32_t error, std::uint32_t transferred,
                     Overlapped* overlapped);

// Watches a descriptor in the CALLING thread's waits (MsgWaitForMultipleObjectsEx,
// alertable or not, and GetMessage). onReady(revents) runs on that thread inside
// the wait; when it ran inside an alertable wait, the wait returns
// kWaitIoCompletion (devices use this to complete I/O), otherwise it may post
// a message (sockets use this). events/revents are EPOLL* bits.
// Watches with alertableOnly false are also served by PeekMessage when the
// queue is empty. Watches are level-triggered: a descriptor that stays ready
// wakes every wait that serves it, so a callback that cannot consume the
// condition yet drops the events with ModifyFd until it can. A callback may
// watch, modify or unwatch descriptors, its own included.
using FdCallback = std::function<void(std::uint32_t revents)>;
bool WatchFd(int fd, std::uint32_t events, FdCallback onReady, bool alertableOnly);
bool ModifyFd(int fd, std::uint32_t events);
void UnwatchFd(int fd);

ThreadId CurrentThreadId();

}  // namespace zel::posix
