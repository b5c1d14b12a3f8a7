// A platform that answers every call at once, records nothing and allocates
// nothing, for measuring the core's own cost (benchmarks) and for counting
// the core's own heap allocations. The keyboard answers from the US and
// German layout tables, the input sink counts records and keeps the last
// ones, and the message queue keeps a small fixed ring per thread. The
// calling thread is whatever SetCurrentThread last chose, so one real thread
// can play the driver thread and the main thread in turn.
#pragma once

#include <array>
#include <cstdint>

#include "platform/KeyboardLayouts.h"
#include "platform/Platform.h"

namespace zel::bench {

// The interfaces share state: the thread set as current decides whose messages are read, and the
// layout set here is the one the keyboard reports. There are no locks, so one real thread has to
// make all the calls, whichever threads it plays.
class QuietPlatform final : public IThreads,
                            public IMessageQueue,
                            public ITimers,
                            public IDevices,
                            public ISockets,
                            public IInput,
                            public IKeyboard,
                            public ISettings,
                            public IEventLog,
                            public IProcesses,
                            public IClock,
                            public IServiceManager {
public:
    QuietPlatform();
    // A copied platform_ would still lead to the object it was copied from, so copies are ruled
    // out.
    QuietPlatform(const QuietPlatform&) = delete;
    QuietPlatform& operator=(const QuietPlatform&) = delete;

    // Leads back to this object, so it must not be used after the object is gone.
    Platform& Get() { return platform_; }

    // Which thread the next calls come from.
    void SetCurrentThread(ThreadId thread) { current_ = thread; }
    // One layout serves all threads; GetKeyboardLayout ignores which thread it is asked about.
    void SetLayout(KeyboardLayout layout) { layout_ = layout; }
    // The key number is cut to its low 8 bits: 0x110 sets the same entry as 0x10. Records passed
    // to SendInput do not change these states, so a key reads as set here until it is set again.
    void SetKeyState(int virtualKey, std::int16_t state) { keyState_[virtualKey & 0xFF] = state; }

    // The newest record sits one slot behind the total. Adding 31 instead of taking 1 away keeps
    // the sum from going below zero: after 33 records, (33 + 31) % 32 is slot 0.
    static constexpr std::size_t kRecentRecords = 32;
    std::uint64_t RecordsSent() const { return recordsSent_; }
    // The last record delivered; meaningful once RecordsSent() > 0.
    const InputRecord& LastRecord() const { return recent_[(recordsSent_ + kRecentRecords - 1) % kRecentRecords]; }
    std::uint64_t EventsReported() const { return eventsReported_; }
    // Stays 0 until an event is reported.
    std::uint32_t LastEventId() const { return lastEventId_; }
    std::uint64_t Sleeps() const { return sleeps_; }
    // Counts posts refused for want of a ring or of room, or because the message id was 0.
    // ClearQueues does not reset it.
    std::uint64_t PostsDropped() const { return postsDropped_; }
    // Messages waiting for a thread.
    std::size_t Waiting(ThreadId thread) const;
    // Call this between iterations when nothing reads the messages; each ring holds only 64.
    void ClearQueues();

    // IThreads
    ThreadHandle CreateThread(ThreadStartRoutine start, void* parameter, ThreadId* id) override;
    bool SetThreadPriority(ThreadHandle thread, int priority) override;
    bool SetPriorityClass(std::uint32_t priorityClass) override;
    // Fails at once, which fits CreateThread: there is no thread to wait for.
    std::uint32_t WaitForThread(ThreadHandle thread, std::uint32_t timeoutMs) override;
    bool CloseThread(ThreadHandle thread) override;
    ThreadId GetCurrentThreadId() override { return current_; }
    // Returns at once, and the clock does not move on by the time asked for.
    void Sleep(std::uint32_t milliseconds) override { ++sleeps_; }

    // IMessageQueue
    MessageId RegisterWindowMessage(const char* name) override;
    // The target may be a thread that has never been current; its ring is made by the first post.
    bool PostThreadMessage(ThreadId thread, MessageId message, WParam wParam, LParam lParam) override;
    int GetMessage(Message& msg) override;
    bool PeekMessage(Message& msg, std::uint32_t flags) override;
    void TranslateMessage(const Message& msg) override {}
    // No window procedure is called, so a message has no effect beyond being read from its ring.
    void DispatchMessage(const Message& msg) override {}
    std::uint32_t MsgWaitForMultipleObjectsEx(std::uint32_t count, const TimerHandle* handles, std::uint32_t timeoutMs,
                                              std::uint32_t wakeMask, std::uint32_t flags) override;

    // ITimers
    TimerHandle CreateWaitableTimer(bool manualReset, const char* name) override;
    // Accepted, but the due time is not stored and the timer never fires; timer work has to be
    // triggered by the benchmark itself.
    bool SetWaitableTimer(TimerHandle timer, std::int64_t dueTime100ns, std::int32_t periodMs) override;
    bool CancelWaitableTimer(TimerHandle timer) override;
    bool CloseTimer(TimerHandle timer) override;

    // IDevices: one device path can be made present; a read on it stays
    // outstanding until CompleteRead.
    static constexpr DeviceHandle kDevice{0xDE};
    // Keeps the pointer, so the string must outlive its use here. Passing null makes the device
    // absent for later opens.
    void SetDevicePresent(const char* path) { devicePath_ = path; }
    bool ReadOutstanding() const { return readRoutine_ != nullptr; }
    // Completes the outstanding read with these bytes, running its routine
    // as the alertable wait would; false when no read is outstanding.
    bool CompleteRead(const void* bytes, std::uint32_t size);

    DeviceHandle CreateFile(const char* path, std::uint32_t access, std::uint32_t shareMode, std::uint32_t creation,
                            std::uint32_t flags) override;
    bool CloseDevice(DeviceHandle device) override;
    bool ReadFileEx(DeviceHandle device, void* buffer, std::uint32_t size, Overlapped* overlapped,
                    CompletionRoutine routine) override;
    // True means only that the handle was right. The routine never runs, so a caller that waits
    // for one write to finish before the next stays at the first.
    bool WriteFileEx(DeviceHandle device, const void* buffer, std::uint32_t size, Overlapped* overlapped,
                     CompletionRoutine routine) override;
    // Fails for kDevice as well, and leaves the output buffer and the byte count unwritten.
    bool DeviceIoControl(DeviceHandle device, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                         std::uint32_t outSize, std::uint32_t* bytesReturned) override;
    // Holds the code of the latest failure that set one; calls that succeed do not clear it, so it
    // has meaning only straight after a failure.
    std::uint32_t GetLastError() override { return lastError_; }

    // ISockets: no listener can be made; one connected socket (kPeerSocket)
    // hands out the bytes FeedPeer queued, as a connection would.
    static constexpr SocketHandle kPeerSocket = 0x77;
    // The limit is on bytes waiting at one time; room returns as recv takes them.
    static constexpr std::size_t kPeerBufferSize = 4096;
    // Queues bytes for kPeerSocket; false when they do not fit.
    bool FeedPeer(const std::uint8_t* bytes, std::size_t size);
    // The same number that IoctlFionread reports for kPeerSocket.
    std::size_t PeerBytesWaiting() const { return peerCount_; }

    int WSAStartup(std::uint16_t version) override { return 0; }
    int WSACleanup() override { return 0; }
    int WSAGetLastError() override { return wsaError_; }
    void WSASetLastError(int error) override { wsaError_ = error; }
    SocketHandle socket(int family, int type, int protocol) override;
    // There is no listening side: kPeerSocket is a ready-made connection that needs no accept.
    int bind(SocketHandle s, const SockAddrIn& address) override { return kSocketError; }
    int listen(SocketHandle s, int backlog) override { return kSocketError; }
    SocketHandle accept(SocketHandle s, SockAddrIn* address) override { return kInvalidSocket; }
    int recv(SocketHandle s, void* buffer, int length, int flags) override;
    // Fails for kPeerSocket too, as the connection only carries bytes towards the core.
    int send(SocketHandle s, const void* buffer, int length, int flags) override { return kSocketError; }
    int shutdown(SocketHandle s, int how) override { return kSocketError; }
    // Bytes still queued for kPeerSocket remain, and a later recv would return them.
    int closesocket(SocketHandle s) override { return kSocketError; }
    int IoctlFionread(SocketHandle s, std::uint32_t* count) override;
    int getpeername(SocketHandle s, SockAddrIn* address) override { return kSocketError; }
    int IoctlKeepAliveVals(SocketHandle s, const TcpKeepAlive& values) override { return 0; }
    int WSAAsyncSelect(SocketHandle s, WindowHandle window, MessageId message, long events) override {
        // Success does not lead to notices: FeedPeer posts no message, so the benchmark has to
        // post one or call the receiving code itself.
        return s == kPeerSocket ? 0 : kSocketError;
    }
    WindowClassAtom RegisterWindowClass(const char* className) override { return 1; }
    WindowHandle CreateWindow(WindowClassAtom atom, const char* windowName) override { return WindowHandle(0x51); }
    bool DestroyWindow(WindowHandle window) override { return true; }

    // IInput
    DesktopHandle OpenInputDesktop(std::uint32_t flags, bool inherit, std::uint32_t access) override {
        // Differs from the 0xD0 that GetThreadDesktop returns, so a comparison of the two finds
        // the thread on another desktop than the input.
        return DesktopHandle(0xD1);
    }
    bool CloseDesktop(DesktopHandle desktop) override { return desktop == DesktopHandle(0xD1); }
    DesktopHandle GetThreadDesktop(ThreadId thread) override { return DesktopHandle(0xD0); }
    // The new desktop is not remembered; GetThreadDesktop goes on returning 0xD0.
    bool SetThreadDesktop(DesktopHandle desktop) override { return true; }
    std::uint32_t SendInput(std::uint32_t count, const InputRecord* records) override;

    // IKeyboard
    std::int16_t GetKeyState(int virtualKey) override { return keyState_[virtualKey & 0xFF]; }
    // Never null, so GetWindowThreadProcessId finds an owning thread for it.
    WindowHandle GetForegroundWindow() override { return WindowHandle(0xF0); }
    ThreadId GetWindowThreadProcessId(WindowHandle window, std::uint32_t* processId) override;
    KeyboardLayout GetKeyboardLayout(ThreadId thread) override { return layout_; }
    // Answers for the layout passed in, not the one from SetLayout; the two agree when the caller
    // got its layout from GetKeyboardLayout.
    std::int16_t VkKeyScanEx(char character, KeyboardLayout layout) override;
    std::uint32_t MapVirtualKeyEx(std::uint32_t code, std::uint32_t mapType, KeyboardLayout layout) override;
    std::int32_t KeyCharacter(std::uint8_t vk, std::uint16_t modifiers, bool capsLock, KeyboardLayout layout) override;

    // ISettings: an empty store.
    long RegOpenKeyEx(SettingsKey root, const char* subKey, std::uint32_t options, std::uint32_t access,
                      SettingsKey* key) override;
    // Fails for every name, so the core sees each setting as not stored.
    long RegQueryValueEx(SettingsKey key, const char* name, std::uint32_t* type, std::uint8_t* data,
                         std::uint32_t* size) override;
    long RegCloseKey(SettingsKey key) override { return 0; }

    // IEventLog
    EventSource RegisterEventSource(const char* sourceName) override { return EventSource(0xE1); }
    bool ReportEvent(EventSource source, std::uint16_t type, std::uint16_t category, std::uint32_t eventId,
                     std::uint16_t stringCount, const char* const* strings) override;
    bool DeregisterEventSource(EventSource source) override { return true; }

    // IProcesses: no process can be started.
    ProcessHandle StartPing(const Ipv4Address& address) override { return ProcessHandle::Null(); }
    std::uint32_t WaitForProcess(ProcessHandle process, std::uint32_t timeoutMs) override { return kWaitFailed; }
    bool GetExitCodeProcess(ProcessHandle process, std::uint32_t* exitCode) override { return false; }
    bool TerminateProcess(ProcessHandle process, std::uint32_t exitCode) override { return false; }
    bool CloseProcess(ProcessHandle process) override { return false; }

    // IClock: one tick per query, at 10 MHz.
    std::int64_t QueryPerformanceCounter() override { return ++ticks_; }
    // At this rate a tick is 100 ns, so ten queries make 1 microsecond pass. Time depends on the
    // number of queries and not on how long the code runs, which makes results repeatable.
    std::int64_t QueryPerformanceFrequency() override { return 10'000'000; }

    // IServiceManager: not started by a service manager.
    bool StartServiceCtrlDispatcher(const char* serviceName, ServiceMainFunction serviceMain) override { return false; }
    StatusHandle RegisterServiceCtrlHandlerEx(const char* serviceName, ServiceHandlerEx handler,
                                              void* context) override {
        return StatusHandle(0x5E);
    }
    // The status is not kept, so reported service states cannot be read back.
    bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status) override { return true; }

private:
    // Fixed sizes spare the heap. When they run out the call fails: no ring for a ninth thread, a
    // refused post at the 65th waiting message, id 0 for a 33rd name.
    static constexpr std::size_t kThreadSlots = 8;
    static constexpr std::size_t kRingSize = 64;
    static constexpr std::size_t kNames = 32;

    // A ring whose thread is 0 is free. The oldest message is at head, head stays below kRingSize,
    // and count tells a full ring from an empty one, where head alone could not.
    struct Ring {
        ThreadId thread = 0;
        std::array<Message, kRingSize> messages{};
        std::size_t head = 0;
        std::size_t count = 0;
    };
    // With make false it only searches; with make true it claims a free ring if the thread has
    // none. Null means that there is none to use.
    Ring* RingOf(ThreadId thread, bool make);
    // The shared end of a read, whether by arriving bytes or by closing the device. Needs a
    // pending read, which both callers check first.
    void CompleteReadWith(std::uint32_t error, const void* bytes, std::uint32_t size);

    Platform platform_;
    // Starts at a number other than 0, because thread 0 can have no ring.
    ThreadId current_ = 1;
    KeyboardLayout layout_ = kLayoutUsEnglish;
    std::array<std::int16_t, 256> keyState_{};
    std::array<Ring, kThreadSlots> rings_{};
    // Filled from the front without gaps; a name's index is its distance from
    // kFirstRegisteredMessage, so entries must not move.
    std::array<const char*, kNames> names_{};
    std::array<InputRecord, kRecentRecords> recent_{};
    std::uint64_t recordsSent_ = 0;
    std::uint64_t eventsReported_ = 0;
    std::uint32_t lastEventId_ = 0;
    std::uint64_t sleeps_ = 0;
    std::uint64_t postsDropped_ = 0;
    // Device errors and the socket errors below are kept apart, so a failure of one kind does not
    // overwrite the other.
    std::uint32_t lastError_ = 0;
    int wsaError_ = 0;
    std::int64_t ticks_ = 0;
    const char* devicePath_ = nullptr;
    void* readBuffer_ = nullptr;
    std::uint32_t readSize_ = 0;
    Overlapped* readOverlapped_ = nullptr;
    // Doubles as the mark of a pending read: while it is null, the buffer, size and Overlapped
    // above are leftovers and must not be used.
    CompletionRoutine readRoutine_ = nullptr;
    // A circular buffer: peerHead_ is the oldest byte and peerCount_ the number waiting, so the
    // waiting bytes may run over the end and go on at index 0.
    std::array<std::uint8_t, kPeerBufferSize> peer_{};
    std::size_t peerHead_ = 0;
    std::size_t peerCount_ = 0;
};

}  // namespace zel::bench
