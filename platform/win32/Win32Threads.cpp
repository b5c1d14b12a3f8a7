#include "platform/win32/Win32Api.h"

#include "platform/win32/Win32Threads.h"

#include <new>

namespace zel::win32 {
namespace {

// The routine and its parameter, handed to the new thread. Allocated per
// thread start (never on the frame path) and freed by the thread itself.
struct StartRecord {
    ThreadStartRoutine start;
    void* parameter;
};

DWORD WINAPI ThreadEntry(LPVOID raw) {
    StartRecord record = *static_cast<StartRecord*>(raw);
    delete static_cast<StartRecord*>(raw);
    return record.start(record.parameter);
}

}  // namespace

ThreadHandle Win32Threads::CreateThread(ThreadStartRoutine start, void* parameter, ThreadId* id) {
    auto* record = new (std::nothrow) StartRecord{start, parameter};
    if (record == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return ThreadHandle::Null();
    }
    // Created suspended so that the id is stored before the thread runs.
    DWORD threadId = 0;
    HANDLE thread = ::CreateThread(nullptr, 0, ThreadEntry, record, CREATE_SUSPENDED, &threadId);
    if (thread == nullptr) {
        PreserveLastError keep;
        delete record;
        return ThreadHandle::Null();
    }
    if (id != nullptr) *id = static_cast<ThreadId>(threadId);
    ::ResumeThread(thread);
    return FromNative<ThreadHandle>(thread);
}

bool Win32Threads::SetThreadPriority(ThreadHandle thread, int priority) {
    return ::SetThreadPriority(ToHandle(thread), priority) != FALSE;
}

bool Win32Threads::SetPriorityClass(std::uint32_t priorityClass) {
    return ::SetPriorityClass(::GetCurrentProcess(), priorityClass) != FALSE;
}

std::uint32_t Win32Threads::WaitForThread(ThreadHandle thread, std::uint32_t timeoutMs) {
    return ::WaitForSingleObject(ToHandle(thread), timeoutMs);
}

bool Win32Threads::CloseThread(ThreadHandle thread) { return ::CloseHandle(ToHandle(thread)) != FALSE; }

ThreadId Win32Threads::GetCurrentThreadId() { return static_cast<ThreadId>(::GetCurrentThreadId()); }

void Win32Threads::Sleep(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

}  // namespace zel::win32
