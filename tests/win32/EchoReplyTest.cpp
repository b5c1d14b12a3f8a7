// The Windows probe's reading of an echo request's reply buffer: only an
// echo reply (IP_SUCCESS) counts as reached. The replies Windows delivers
// for a router's "destination host unreachable", a time-out or a failure
// carry other statuses, or none at all, and must count as not reached.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "platform/win32/EchoReply.h"

namespace zel::win32 {
namespace {

// A reply buffer as IcmpSendEcho2 leaves it: the first record's address and
// status, then the rest of a 64-bit record (round trip, sizes, pointers).
std::array<unsigned char, 64> ReplyBuffer(std::uint32_t address, std::uint32_t status) {
    std::array<unsigned char, 64> buffer{};
    for (int i = 0; i < 4; ++i) {
        buffer[static_cast<std::size_t>(i)] = static_cast<unsigned char>(address >> (8 * i));
        buffer[static_cast<std::size_t>(4 + i)] = static_cast<unsigned char>(status >> (8 * i));
    }
    buffer[8] = 1;    // round trip 1 ms
    buffer[12] = 32;  // 32 bytes echoed
    return buffer;
}

constexpr std::uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 as it lies in memory
constexpr std::uint32_t kRouter = 0x0100000A;    // 10.0.0.1

struct EchoCase {
    const char* what;
    std::uint32_t replyCount;
    std::uint32_t address;
    std::uint32_t status;
    std::uint32_t exitCode;
};

TEST(EchoReply, OnlyAnEchoReplyIsReached) {
    const EchoCase cases[] = {
        {"echo reply", 1, kLoopback, kIpSuccess, 0},
        {"echo reply, more than one counted", 2, kLoopback, kIpSuccess, 0},
        {"router: destination host unreachable", 1, kRouter, kIpDestHostUnreachable, 1},
        {"router: destination net unreachable", 1, kRouter, kIpDestNetUnreachable, 1},
        {"protocol unreachable", 1, kLoopback, kIpDestProtUnreachable, 1},
        {"port unreachable", 1, kLoopback, kIpDestPortUnreachable, 1},
        {"time to live expired on the way", 1, kRouter, kIpTtlExpiredTransit, 1},
        {"source quench", 1, kRouter, kIpSourceQuench, 1},
        {"request timed out", 1, 0, kIpReqTimedOut, 1},
        {"bad route", 1, 0, kIpBadRoute, 1},
        {"bad destination", 1, 0, kIpBadDestination, 1},
        {"packet too big", 1, kRouter, kIpPacketTooBig, 1},
        {"no resources", 1, 0, kIpNoResources, 1},
        {"hardware error", 1, 0, kIpHwError, 1},
        {"buffer too small", 1, 0, kIpBufTooSmall, 1},
        {"general failure (a broadcast address under Wine)", 1, 0, kIpGeneralFailure, 1},
        // No reply counted: the buffer's zero status must not pass for success.
        {"no reply, buffer untouched", 0, 0, kIpSuccess, 1},
        {"no reply, failure status left behind", 0, 0, kIpGeneralFailure, 1},
        // Statuses whose low byte is 0, and an address that looks like success.
        {"status 0x2C00", 1, kLoopback, 0x2C00, 1},
        {"status 0x01000000", 1, kLoopback, 0x01000000, 1},
        {"address 0, status unreachable", 1, 0, kIpDestHostUnreachable, 1},
    };
    for (const EchoCase& c : cases) {
        const auto buffer = ReplyBuffer(c.address, c.status);
        EXPECT_EQ(EchoExitCode(c.replyCount, buffer.data(), buffer.size()), c.exitCode) << c.what;
    }
}

TEST(EchoReply, ABufferTooShortForAStatusIsNotReached) {
    const auto buffer = ReplyBuffer(kLoopback, kIpSuccess);
    EXPECT_EQ(EchoExitCode(1, buffer.data(), kEchoReplyHeaderSize), 0u);
    EXPECT_EQ(EchoExitCode(1, buffer.data(), kEchoReplyHeaderSize - 1), 1u);
    EXPECT_EQ(EchoExitCode(1, nullptr, 64), 1u);
}

}  // namespace
}  // namespace zel::win32
