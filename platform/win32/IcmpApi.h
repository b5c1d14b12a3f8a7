// The ICMP echo functions of iphlpapi.dll, declared from their documented
// behaviour, for Win32Processes only.
//
// IcmpCreateFile opens a handle for echo requests (INVALID_HANDLE_VALUE on
// failure) and IcmpCloseHandle closes it. IcmpSendEcho2 with an event and no
// APC routine sends one request asynchronously: it returns 0 with
// ERROR_IO_PENDING, writes the replies into the reply buffer and signals the
// event when a reply came or the time-out passed; IcmpParseReplies then gives
// the number of replies in the buffer (0 when none came). The reply buffer
// holds at least one reply record, the request data, 8 bytes for an ICMP
// error message and an IO_STATUS_BLOCK; it and the event stay in use until
// the event is signalled.
#pragma once

#include "platform/win32/Win32Api.h"

extern "C" {
HANDLE WINAPI IcmpCreateFile(void);
BOOL WINAPI IcmpCloseHandle(HANDLE icmpHandle);
// The destination is the IPv4 address in network byte order; the options
// record (TTL and friends) may be null for the defaults.
DWORD WINAPI IcmpSendEcho2(HANDLE icmpHandle, HANDLE event, void* apcRoutine, void* apcContext, ULONG destination,
                           void* requestData, WORD requestSize, void* requestOptions, void* replyBuffer,
                           DWORD replySize, DWORD timeoutMs);
DWORD WINAPI IcmpParseReplies(void* replyBuffer, DWORD replySize);
}
