#include "platform/win32/Win32Processes.h"

#include <cstring>
#include <new>

#include "platform/Threads.h"
#include "platform/win32/EchoReply.h"
#include "platform/win32/IcmpApi.h"
#include "platform/win32/Win32Api.h"

namespace zel::win32 {

namespace {

// The data ping sends: the alphabet up to 'w', then again from 'a'.
constexpr char kEchoData[kEchoDataSize + 1] = "abcdefghijklmnopqrstuvwabcdefghi";
// One reply record of either pointer size, the echoed data, an ICMP error
// message and the IO_STATUS_BLOCK of the asynchronous request, with room.
constexpr DWORD kReplySize = 256;

}  // namespace

struct Win32Processes::Echo {
    HANDLE icmp = INVALID_HANDLE_VALUE;
    HANDLE done = nullptr;  // manual reset; signalled when the request has ended
    bool failedToSend = false;
    DWORD sentReplies = 0;  // a request the system completed inside the call
    // The exit code once the request has ended: IcmpParseReplies is read
    // once, since it may rewrite the reply buffer it parses.
    bool exitCodeKnown = false;
    std::uint32_t exitCode = 0;
    bool givenUp = false;
    std::uint32_t givenUpExitCode = 0;
    unsigned char request[kEchoDataSize] = {};
    alignas(8) unsigned char reply[kReplySize] = {};

    bool Ended() const { return ::WaitForSingleObject(done, 0) == WAIT_OBJECT_0; }
    void CloseIcmp() {
        if (icmp != INVALID_HANDLE_VALUE) ::IcmpCloseHandle(icmp);
        icmp = INVALID_HANDLE_VALUE;
    }
    ~Echo() {
        CloseIcmp();
        if (done != nullptr) ::CloseHandle(done);
    }
};

Win32Processes::~Win32Processes() {
    // Requests the system still holds stay allocated: the process is ending.
    FreeEnded();
}

void Win32Processes::FreeEnded() {
    std::lock_guard lock(mutex_);
    std::size_t kept = 0;
    for (Echo* echo : retired_) {
        if (echo->Ended()) {
            delete echo;
        } else {
            retired_[kept++] = echo;
        }
    }
    retired_.resize(kept);
}

ProcessHandle Win32Processes::StartPing(const Ipv4Address& address) {
    FreeEnded();
    Echo* echo = new (std::nothrow) Echo;
    if (echo == nullptr) return ProcessHandle::Null();
    echo->done = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (echo->done != nullptr) echo->icmp = ::IcmpCreateFile();
    if (echo->icmp == INVALID_HANDLE_VALUE) {
        delete echo;
        return ProcessHandle::Null();
    }
    std::memcpy(echo->request, kEchoData, kEchoDataSize);
    ULONG destination = 0;  // network byte order: the first number first in memory
    std::memcpy(&destination, address.data(), sizeof destination);
    const DWORD sent = ::IcmpSendEcho2(echo->icmp, echo->done, nullptr, nullptr, destination, echo->request,
                                       kEchoDataSize, nullptr, echo->reply, kReplySize, kEchoTimeoutMs);
    if (sent != 0) {
        echo->sentReplies = sent;
        ::SetEvent(echo->done);
    } else if (::GetLastError() != ERROR_IO_PENDING) {
        // Refused at once (no route, a bad destination): the address was
        // tried and did not answer. Nothing of the request is pending.
        echo->failedToSend = true;
        ::SetEvent(echo->done);
    }
    return ProcessHandle(reinterpret_cast<std::uintptr_t>(echo));
}

Win32Processes::Echo* Win32Processes::FromHandle(ProcessHandle process) {
    return reinterpret_cast<Echo*>(process.value);
}

std::uint32_t Win32Processes::WaitForProcess(ProcessHandle process, std::uint32_t timeoutMs) {
    Echo* echo = FromHandle(process);
    if (echo == nullptr) return kWaitFailed;
    if (echo->givenUp) return kWaitObject0;
    return ::WaitForSingleObject(echo->done, timeoutMs);
}

bool Win32Processes::GetExitCodeProcess(ProcessHandle process, std::uint32_t* exitCode) {
    Echo* echo = FromHandle(process);
    if (echo == nullptr || exitCode == nullptr) return false;
    if (echo->givenUp) {
        *exitCode = echo->givenUpExitCode;
    } else if (!echo->Ended()) {
        *exitCode = STILL_ACTIVE;
    } else {
        if (!echo->exitCodeKnown) {
            echo->exitCode = 1;
            if (!echo->failedToSend) {
                const DWORD replies =
                    echo->sentReplies != 0 ? echo->sentReplies : ::IcmpParseReplies(echo->reply, kReplySize);
                echo->exitCode = EchoExitCode(replies, echo->reply, kReplySize);
            }
            echo->exitCodeKnown = true;
        }
        *exitCode = echo->exitCode;
    }
    return true;
}

bool Win32Processes::TerminateProcess(ProcessHandle process, std::uint32_t exitCode) {
    Echo* echo = FromHandle(process);
    if (echo == nullptr) return false;
    if (echo->givenUp || echo->Ended()) return true;
    echo->givenUp = true;
    echo->givenUpExitCode = exitCode;
    echo->CloseIcmp();  // asks the system to drop the request
    return true;
}

bool Win32Processes::CloseProcess(ProcessHandle process) {
    Echo* echo = FromHandle(process);
    if (echo == nullptr) return false;
    echo->CloseIcmp();
    if (echo->Ended()) {
        delete echo;
    } else {
        std::lock_guard lock(mutex_);
        retired_.push_back(echo);
    }
    return true;
}

}  // namespace zel::win32
