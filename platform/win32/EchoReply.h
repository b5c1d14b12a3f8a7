// What one ICMP echo request says about an address: the Windows probe's
// answer, read from the reply buffer IcmpSendEcho2 filled in.
//
// Only an echo reply counts as reached. A router's "destination host
// unreachable", a time-out or a failed send come back as replies (or as no
// reply) with another status and count as not reached, although the
// system's ping command exits 0 for some of them. No Win32 header here: the
// rule is checked by the host's tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::win32 {

// IP_STATUS values of an echo reply's Status field (the documented ones the
// tests name; any value other than kIpSuccess means not reached).
inline constexpr std::uint32_t kIpSuccess = 0;
inline constexpr std::uint32_t kIpBufTooSmall = 11001;
inline constexpr std::uint32_t kIpDestNetUnreachable = 11002;
inline constexpr std::uint32_t kIpDestHostUnreachable = 11003;
inline constexpr std::uint32_t kIpDestProtUnreachable = 11004;
inline constexpr std::uint32_t kIpDestPortUnreachable = 11005;
inline constexpr std::uint32_t kIpNoResources = 11006;
inline constexpr std::uint32_t kIpHwError = 11008;
inline constexpr std::uint32_t kIpPacketTooBig = 11009;
inline constexpr std::uint32_t kIpReqTimedOut = 11010;
inline constexpr std::uint32_t kIpBadRoute = 11012;
inline constexpr std::uint32_t kIpTtlExpiredTransit = 11013;
inline constexpr std::uint32_t kIpSourceQuench = 11016;
inline constexpr std::uint32_t kIpBadDestination = 11018;
inline constexpr std::uint32_t kIpGeneralFailure = 11050;

// The first reply record starts with the replying address (4 bytes) and its
// Status (4 bytes, little-endian) in both the 32-bit and the 64-bit layout.
inline constexpr std::size_t kEchoReplyStatusOffset = 4;
inline constexpr std::size_t kEchoReplyHeaderSize = 8;

// The probe's exit code: 0 when the address answered, 1 when it did not.
// replyCount is what IcmpParseReplies returned for the buffer.
inline std::uint32_t EchoExitCode(std::uint32_t replyCount, const unsigned char* reply, std::size_t size) {
    if (replyCount == 0 || reply == nullptr || size < kEchoReplyHeaderSize) return 1;
    const unsigned char* status = reply + kEchoReplyStatusOffset;
    const std::uint32_t value = static_cast<std::uint32_t>(status[0]) | static_cast<std::uint32_t>(status[1]) << 8 |
                                static_cast<std::uint32_t>(status[2]) << 16 |
                                static_cast<std::uint32_t>(status[3]) << 24;
    return value == kIpSuccess ? 0 : 1;
}

}  // namespace zel::win32
