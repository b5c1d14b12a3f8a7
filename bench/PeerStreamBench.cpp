// The peer stream parser: a recorded burst of key and key-switch messages,
// mixed with the longer discarded types, fed in segments of random length.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "net/PeerStream.h"

namespace zel::bench {
namespace {

// Draws the stream from the caller's generator, so the generator's state on entry decides the
// bytes.
std::vector<std::uint8_t> MakeStream(std::size_t messages, std::mt19937& random) {
    std::vector<std::uint8_t> bytes;
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t i = 0; i < messages; ++i) {
        // 256 byte values divide evenly by 16, so each kind is equally likely: 12 in 16 messages
        // are keys, 2 are key switches, and one each has type 0x06 and 0x01.
        const int kind = byte(random) % 16;
        const std::uint8_t type = kind < 12 ? kPeerTypeKey : kind < 14 ? kPeerTypeKeySwitch : kind == 14 ? 0x06 : 0x01;
        bytes.push_back(type);
        for (std::size_t k = 0; k < PeerPayloadLength(type); ++k)
            bytes.push_back(static_cast<std::uint8_t>(byte(random)));
    }
    return bytes;
}

void FeedSegments(benchmark::State& state) {
    // A fixed seed gives the three segment lengths the same message bytes to parse.
    std::mt19937 random(5100);
    const std::vector<std::uint8_t> stream = MakeStream(4096, random);
    std::vector<std::size_t> cuts;
    std::uniform_int_distribution<std::size_t> length(1, static_cast<std::size_t>(state.range(0)));
    for (std::size_t at = 0; at < stream.size();) {
        // The last cut is trimmed to what is left, so the cuts add up to exactly the stream's
        // size.
        const std::size_t n = std::min(length(random), stream.size() - at);
        cuts.push_back(n);
        at += n;
    }
    std::uint64_t messages = 0;
    for (auto _ : state) {
        // A fresh parser for each pass starts at a message boundary, as the stream does.
        CPeerStream parser;
        const std::uint8_t* at = stream.data();
        for (std::size_t segment : cuts) {
            // Feed may stop inside a segment once a message is complete, so the rest is offered
            // again; the loop relies on Feed taking at least one byte each time.
            while (segment > 0) {
                PeerMessage message;
                std::size_t taken = 0;
                if (parser.Feed(at, segment, &message, &taken)) {
                    ++messages;
                    benchmark::DoNotOptimize(message);
                }
                at += taken;
                segment -= taken;
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(messages));
}
BENCHMARK(FeedSegments)->Arg(1)->Arg(16)->Arg(1460);

}  // namespace
}  // namespace zel::bench
