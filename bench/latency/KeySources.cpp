#include "bench/latency/KeySources.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "net/PeerProtocol.h"

namespace zel::bench {

EventResult RunEvents(const EventRun& run, RecordTap& tap, const SendEvent& send) {
    EventResult result;
    std::vector<std::int64_t> sentAt(static_cast<std::size_t>(run.events), 0);
    tap.Clear();
    tap.Start(run.observerCpu, static_cast<std::size_t>(run.events) + 16);
    // The tap is spinning before the first event goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    bool sendFailed = false;
    std::thread sender([&] {
        PinCurrentThread(run.senderCpus);
        const std::int64_t start = NowNs() + 10'000'000;
        for (int i = 0; i < run.events; ++i) {
            SleepUntilNs(start + i * run.spacingNs);
            sentAt[static_cast<std::size_t>(i)] = NowNs();
            if (!send(i, (i & 1) != 0)) {
                sendFailed = true;
                return;
            }
        }
    });
    sender.join();
    const std::int64_t deadline = NowNs() + 3'000'000'000;
    while (tap.Count() < static_cast<std::size_t>(run.events) && NowNs() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    tap.Stop();
    if (sendFailed) result.error = "the source failed to send";

    const std::size_t seen = std::min(tap.Count(), static_cast<std::size_t>(run.events));
    result.missing = static_cast<std::size_t>(run.events) - seen;
    for (std::size_t i = 0; i < seen; ++i) {
        if (tap.IsRelease(i) != ((i & 1) != 0)) ++result.mismatched;
        result.latencies.push_back(tap.TimeOf(i) - sentAt[i]);
    }
    return result;
}

PeerConnection::~PeerConnection() { Close(); }

bool PeerConnection::Connect(int port, std::string* error) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = std::string("connect to the peer port: ") + std::strerror(errno);
        Close();
        return false;
    }
    return true;
}

bool PeerConnection::SendKey(std::uint8_t code) {
    const std::uint8_t message[2] = {kPeerTypeKey, code};
    return send(fd_, message, sizeof message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof message);
}

void PeerConnection::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

}  // namespace zel::bench
