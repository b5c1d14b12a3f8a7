/*
 * Carries messages one way, from the service to an agent process it starts in a given session,
 * over a named pipe with a random name. CreateAgentPipe makes the pipe and starts listening,
 * StartAgentProcess runs this same executable with the name part on its command line, and
 * Win32AgentPipeClient opens the pipe by that part. Connects and process ends are noticed by
 * registered waits, whose callback posts a message to the thread given at creation. The host holds
 * one pipe at a time and one Watch for each agent not yet ended through EndAgentProcess.
 */
#include "platform/win32/Win32Api.h"

#include "platform/win32/Win32AgentHost.h"

#include <cstdio>
#include <cwchar>
#include <sddl.h>

#ifndef PIPE_REJECT_REMOTE_CLIENTS
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008
#endif

// RtlGenRandom, exported by advapi32 under this name.
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

namespace zel::win32 {
namespace {

constexpr wchar_t kPipePrefix[] = L"\\\\.\\pipe\\ZelService.agent.";
// SYSTEM alone may open the pipe, for anything; the DACL is protected from
// inherited entries.
constexpr wchar_t kSystemOnly[] = L"D:P(A;;GA;;;SY)";
constexpr DWORD kPipeBufferBytes = 4096;
// A write the agent does not take within this time is dropped.
constexpr DWORD kWriteWaitMs = 200;
constexpr DWORD kOpenWaitMs = 10000;
constexpr DWORD kTerminateWaitMs = 2000;

void PipeName(const wchar_t* namePart, wchar_t (&name)[128]) {
    std::swprintf(name, 128, L"%ls%ls", kPipePrefix, namePart);
}

// Accepts just the form CreateAgentPipe produces: lower-case hex digits, kAgentNamePartLength of
// them. A backslash or other character that could change the pipe path is refused.
bool IsNamePart(const char* text) {
    if (text == nullptr) return false;
    std::size_t n = 0;
    for (; text[n] != 0; ++n) {
        const char c = text[n];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return n == kAgentNamePartLength;
}

}  // namespace

// What a wait's callback posts. The registered wait keeps a pointer to it, so it has to stay at
// one address until EndWait has returned; Pipe and Watch hold it and live on the heap.
struct Win32AgentHost::Notice {
    DWORD thread;
    UINT message;
    WPARAM kind;
    LPARAM value;
};

namespace {

VOID CALLBACK PostNotice(PVOID context, BOOLEAN) {
    const auto* notice = static_cast<const Win32AgentHost::Notice*>(context);
    ::PostThreadMessageA(notice->thread, notice->message, notice->kind, notice->value);
}

// Unregisters a wait and waits for a callback under way.
void EndWait(HANDLE& wait) {
    // INVALID_HANDLE_VALUE makes the call block until a running callback is done, so EndWait must
    // not be called from that callback, which would wait for itself.
    if (wait != nullptr) ::UnregisterWaitEx(wait, INVALID_HANDLE_VALUE);
    wait = nullptr;
}

}  // namespace

struct Win32AgentHost::Pipe {
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE connected = nullptr;  // manual-reset event of the overlapped connect
    HANDLE written = nullptr;    // manual-reset event of the writes
    OVERLAPPED connect{};
    HANDLE wait = nullptr;
    Notice notice{};
    wchar_t namePart[kAgentNamePartLength + 1] = {};

    ~Pipe() {
        // Comes first, because the callback reads notice and the wait watches the connected event;
        // neither may go while it is registered.
        EndWait(wait);
        if (handle != INVALID_HANDLE_VALUE) {
            ::CancelIoEx(handle, nullptr);
            ::CloseHandle(handle);
        }
        if (connected != nullptr) ::CloseHandle(connected);
        if (written != nullptr) ::CloseHandle(written);
    }
};

struct Win32AgentHost::Watch {
    HANDLE process = nullptr;
    DWORD processId = 0;
    HANDLE wait = nullptr;
    Notice notice{};

    ~Watch() {
        EndWait(wait);
        if (process != nullptr) ::CloseHandle(process);
    }
};

Win32AgentHost::Win32AgentHost() = default;
Win32AgentHost::~Win32AgentHost() = default;

std::uint32_t Win32AgentHost::CurrentSessionId() {
    DWORD session = 0;
    if (::ProcessIdToSessionId(::GetCurrentProcessId(), &session) == FALSE) return 0;
    return session;
}

std::uint32_t Win32AgentHost::ActiveConsoleSessionId() { return ::WTSGetActiveConsoleSessionId(); }

Win32AgentHost::Pipe* Win32AgentHost::Find(AgentPipe pipe) {
    if (!pipe_ || FromNative<AgentPipe>(pipe_->handle) != pipe) return nullptr;
    return pipe_.get();
}

bool Win32AgentHost::Listen(Pipe& pipe) {
    // The old once-only wait is removed before its event and OVERLAPPED are used again.
    EndWait(pipe.wait);
    ::ResetEvent(pipe.connected);
    pipe.connect = OVERLAPPED{};
    pipe.connect.hEvent = pipe.connected;
    if (::ConnectNamedPipe(pipe.handle, &pipe.connect) == FALSE) {
        const DWORD error = ::GetLastError();
        // A client that came between the pipe's creation and this call gives ERROR_PIPE_CONNECTED
        // and no signal from the system, so the event is set by hand and the notice goes out the
        // same way.
        if (error == ERROR_PIPE_CONNECTED) {
            ::SetEvent(pipe.connected);
        } else if (error != ERROR_IO_PENDING) {
            return false;
        }
    }
    return ::RegisterWaitForSingleObject(&pipe.wait, pipe.connected, PostNotice, &pipe.notice, INFINITE,
                                         WT_EXECUTEONLYONCE) != FALSE;
}

AgentPipe Win32AgentHost::CreateAgentPipe(ThreadId notifyThread, MessageId message) {
    if (pipe_) return AgentPipe::Null();
    auto pipe = std::make_unique<Pipe>();
    unsigned char random[kAgentNamePartLength / 2];
    if (SystemFunction036(random, sizeof random) == FALSE) return AgentPipe::Null();
    for (std::size_t i = 0; i < sizeof random; ++i) {
        // Each byte becomes two digits, so 0x0a at i = 3 writes "0a" to places 6 and 7; the
        // terminator is overwritten by the next byte's digits, and the last one fills the extra
        // element.
        std::swprintf(pipe->namePart + 2 * i, 3, L"%02x", random[i]);
    }
    wchar_t name[128];
    PipeName(pipe->namePart, name);

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(kSystemOnly, SDDL_REVISION_1, &descriptor, nullptr) ==
        FALSE) {
        return AgentPipe::Null();
    }
    SECURITY_ATTRIBUTES security{};
    security.nLength = sizeof security;
    security.lpSecurityDescriptor = descriptor;
    security.bInheritHandle = FALSE;
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes the call fail if the name already exists, so another
    // process's pipe is not joined. With one outbound instance there is one client at a time, and
    // it can only read.
    pipe->handle =
        ::CreateNamedPipeW(name, PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                           kPipeBufferBytes, kPipeBufferBytes, 0, &security);
    ::LocalFree(descriptor);
    if (pipe->handle == INVALID_HANDLE_VALUE) return AgentPipe::Null();
    pipe->connected = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    pipe->written = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (pipe->connected == nullptr || pipe->written == nullptr) return AgentPipe::Null();
    const AgentPipe result = FromNative<AgentPipe>(pipe->handle);
    // Filled in before Listen, since a client may connect and set off the callback at once.
    pipe->notice =
        Notice{notifyThread, message, static_cast<WPARAM>(AgentNotice::Connected), static_cast<LPARAM>(result.value)};
    if (!Listen(*pipe)) return AgentPipe::Null();
    pipe_ = std::move(pipe);
    return result;
}

bool Win32AgentHost::StartAgentProcess(AgentPipe pipeHandle, std::uint32_t sessionId, AgentProcess* started,
                                       std::uint32_t* error) {
    Pipe* pipe = Find(pipeHandle);
    if (pipe == nullptr) {
        *error = ERROR_INVALID_HANDLE;
        return false;
    }
    wchar_t exe[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        *error = length == 0 ? ::GetLastError() : ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    wchar_t commandLine[MAX_PATH + 64];
    std::swprintf(commandLine, MAX_PATH + 64, L"\"%ls\" agent %ls", exe, pipe->namePart);

    // The service's own token, moved to the console session.
    HANDLE own = nullptr;
    if (::OpenProcessToken(
            ::GetCurrentProcess(),
            TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID,
            &own) == FALSE) {
        *error = ::GetLastError();
        return false;
    }
    UniqueHandle ownToken(own);
    HANDLE duplicate = nullptr;
    if (::DuplicateTokenEx(own, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &duplicate) == FALSE) {
        *error = ::GetLastError();
        return false;
    }
    UniqueHandle token(duplicate);
    // Moving a token to another session needs SeTcbPrivilege, which the SYSTEM account has. The
    // copy is changed, so the service's own token keeps its session.
    DWORD session = sessionId;
    if (::SetTokenInformation(duplicate, TokenSessionId, &session, sizeof session) == FALSE) {
        *error = ::GetLastError();
        return false;
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    wchar_t desktop[] = L"winsta0\\default";
    startup.lpDesktop = desktop;
    PROCESS_INFORMATION info{};
    if (::CreateProcessAsUserW(duplicate, exe, commandLine, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &info) == FALSE) {
        *error = ::GetLastError();
        return false;
    }
    ::CloseHandle(info.hThread);

    // The Watch takes over the process handle; the copy in *started is valid until the Watch goes,
    // in EndAgentProcess or with the host.
    auto watch = std::make_unique<Watch>();
    watch->process = info.hProcess;
    watch->processId = info.dwProcessId;
    watch->notice = Notice{pipe->notice.thread, pipe->notice.message, static_cast<WPARAM>(AgentNotice::Ended),
                           static_cast<LPARAM>(info.dwProcessId)};
    // An agent that cannot be watched is not left running: it is terminated and the Watch closes
    // its handle.
    if (::RegisterWaitForSingleObject(&watch->wait, info.hProcess, PostNotice, &watch->notice, INFINITE,
                                      WT_EXECUTEONLYONCE) == FALSE) {
        *error = ::GetLastError();
        ::TerminateProcess(info.hProcess, ERROR_GEN_FAILURE);
        return false;
    }
    *started = AgentProcess{FromNative<ProcessHandle>(info.hProcess), info.dwProcessId, sessionId};
    watches_.push_back(std::move(watch));
    return true;
}

bool Win32AgentHost::GetNamedPipeClientProcessId(AgentPipe pipeHandle, std::uint32_t* processId) {
    Pipe* pipe = Find(pipeHandle);
    ULONG client = 0;
    if (pipe == nullptr || ::GetNamedPipeClientProcessId(pipe->handle, &client) == FALSE) return false;
    *processId = client;
    return true;
}

bool Win32AgentHost::RefuseClient(AgentPipe pipeHandle) {
    Pipe* pipe = Find(pipeHandle);
    if (pipe == nullptr) return false;
    ::DisconnectNamedPipe(pipe->handle);
    return Listen(*pipe);
}

bool Win32AgentHost::WriteAgentMessage(AgentPipe pipeHandle, const std::uint8_t* bytes, std::size_t size) {
    Pipe* pipe = Find(pipeHandle);
    if (pipe == nullptr) return false;
    ::ResetEvent(pipe->written);
    OVERLAPPED write{};
    write.hEvent = pipe->written;
    DWORD done = 0;
    if (::WriteFile(pipe->handle, bytes, static_cast<DWORD>(size), &done, &write) == FALSE) {
        if (::GetLastError() != ERROR_IO_PENDING) return false;
        // The OVERLAPPED is on the stack, so after a cancel GetOverlappedResult waits until the
        // system has finished with it; returning earlier would let the system write into a dead
        // frame.
        if (::WaitForSingleObject(pipe->written, kWriteWaitMs) != WAIT_OBJECT_0) {
            ::CancelIoEx(pipe->handle, &write);
            ::GetOverlappedResult(pipe->handle, &write, &done, TRUE);
            return false;
        }
        if (::GetOverlappedResult(pipe->handle, &write, &done, FALSE) == FALSE) return false;
    }
    return done == size;
}

void Win32AgentHost::CloseAgentPipe(AgentPipe pipeHandle) {
    if (Find(pipeHandle) != nullptr) pipe_.reset();
}

std::uint32_t Win32AgentHost::EndAgentProcess(const AgentProcess& agent, std::uint32_t timeoutMs) {
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        Watch& watch = **it;
        if (watch.processId != agent.processId) continue;
        // From here the end is expected, so no further Ended notice is posted; one already in the
        // thread's queue still arrives.
        EndWait(watch.wait);
        // With timeoutMs 5000 an agent that hangs is terminated after 5 s and given up to 2 s
        // more, so the call can block for about 7 s, and the code is then normally ERROR_TIMEOUT.
        if (::WaitForSingleObject(watch.process, timeoutMs) != WAIT_OBJECT_0) {
            ::TerminateProcess(watch.process, ERROR_TIMEOUT);
            ::WaitForSingleObject(watch.process, kTerminateWaitMs);
        }
        DWORD code = ERROR_GEN_FAILURE;
        ::GetExitCodeProcess(watch.process, &code);
        watches_.erase(it);
        return code;
    }
    return ERROR_INVALID_HANDLE;
}

Win32AgentPipeClient::~Win32AgentPipeClient() {
    if (pipe_ != nullptr) ::CloseHandle(pipe_);
}

bool Win32AgentPipeClient::Open(const char* namePart) {
    if (!IsNamePart(namePart)) return false;
    wchar_t part[kAgentNamePartLength + 1];
    for (std::size_t i = 0; i <= kAgentNamePartLength; ++i) part[i] = static_cast<wchar_t>(namePart[i]);
    wchar_t name[128];
    PipeName(part, name);
    // Only a busy pipe is tried again, in waits of up to 500 ms; a missing pipe or refused access
    // fails at once.
    const ULONGLONG deadline = ::GetTickCount64() + kOpenWaitMs;
    for (;;) {
        // FILE_WRITE_ATTRIBUTES is what SetNamedPipeHandleState needs beside read access. The
        // identification level lets the server learn who the client is but not act as it.
        HANDLE handle = ::CreateFileW(name, GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            DWORD mode = PIPE_READMODE_MESSAGE;
            if (::SetNamedPipeHandleState(handle, &mode, nullptr, nullptr) == FALSE) {
                ::CloseHandle(handle);
                return false;
            }
            pipe_ = handle;
            return true;
        }
        // Busy while another client is being sent away.
        if (::GetLastError() != ERROR_PIPE_BUSY || ::GetTickCount64() >= deadline) return false;
        ::WaitNamedPipeW(name, 500);
    }
}

// Blocks until a message comes. Returns its size, 0 when the read fails, as after the service
// closed the pipe, or capacity + 1 for an empty or oversized message.
std::size_t Win32AgentPipeClient::ReadAgentMessage(std::uint8_t* buffer, std::size_t capacity) {
    DWORD read = 0;
    if (::ReadFile(pipe_, buffer, static_cast<DWORD>(capacity), &read, nullptr) != FALSE) {
        // An empty message is no message of the protocol.
        return read == 0 ? capacity + 1 : read;
    }
    if (::GetLastError() != ERROR_MORE_DATA) return 0;
    // With capacity 64 a message of 100 bytes fills the buffer first; the remaining 36 are read
    // and thrown away so that the next call starts at a new message, and 65 is returned.
    std::uint8_t rest[64];
    while (::ReadFile(pipe_, rest, sizeof rest, &read, nullptr) == FALSE && ::GetLastError() == ERROR_MORE_DATA) {
    }
    return capacity + 1;
}

}  // namespace zel::win32
