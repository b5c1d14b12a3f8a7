// The peer byte stream, in any split into segments. The input's first byte
// says how many segment lengths follow; the rest is the stream. The messages
// must be the same whatever the split: once through the stream parser fed
// segment by segment, and once through the connected peer socket reading
// them one notification at a time, whose key and key-switch messages reach
// the main thread in order and once each.
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "bench/common/QuietPlatform.h"
#include "common/Messages.h"
#include "net/PeerStream.h"
#include "service/ZelService.h"
#include "tests/support/WorkerTestView.h"

namespace {

using namespace zel;

constexpr ThreadId kMain = 2;
constexpr ThreadId kDriver = 3;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "peer stream: %s\n", what);
    std::abort();
}

// Compares the whole fixed buffer, bytes beyond the payload included, so a message must also match
// in the part its type does not use.
bool Same(const PeerMessage& a, const PeerMessage& b) {
    for (std::size_t i = 0; i < sizeof a.bytes; ++i) {
        if (a.bytes[i] != b.bytes[i]) return false;
    }
    return true;
}

// The messages of the whole stream, read at once.
std::vector<PeerMessage> Reference(const std::uint8_t* data, std::size_t size, std::size_t* partial) {
    std::vector<PeerMessage> messages;
    std::size_t at = 0;
    while (at < size) {
        // One type byte plus the payload that type calls for, so the walk moves on by at least one
        // byte. With a two-byte payload and only two bytes left, 3 exceeds 2: the loop ends and
        // partial becomes 2.
        const std::size_t length = 1 + PeerPayloadLength(data[at]);
        if (at + length > size) break;
        PeerMessage m;
        for (std::size_t i = 0; i < length; ++i) m.bytes[i] = data[at + i];
        messages.push_back(m);
        at += length;
    }
    *partial = size - at;
    return messages;
}

// A view into the fuzzer's input, valid only during the call, with the segment lengths to cut it
// by.
struct Split {
    std::vector<std::size_t> lengths;
    const std::uint8_t* stream = nullptr;
    std::size_t size = 0;

    std::size_t Length(std::size_t index) const {
        // Without lengths the whole stream is one segment. The result is never 0, as a zero
        // segment would keep the callers' loops from advancing.
        if (lengths.empty()) return size == 0 ? 1 : size;
        return lengths[index % lengths.size()];
    }
};

Split TakeSplit(const std::uint8_t* data, std::size_t size) {
    Split split;
    if (size == 0) return split;
    // At most 15 lengths, and never more than the bytes that follow the first. Ten input bytes
    // starting 2, 0, 4 give lengths 1 and 5 and a stream of seven bytes, cut as 1, 5, 1 because
    // the lengths repeat in turn.
    const std::size_t count = std::min<std::size_t>(data[0] % 16, size - 1);
    for (std::size_t i = 0; i < count; ++i) split.lengths.push_back(std::size_t{data[1 + i]} + 1);
    split.stream = data + 1 + count;
    split.size = size - 1 - count;
    return split;
}

void CheckParser(const Split& split, const std::vector<PeerMessage>& expected, std::size_t partial) {
    CPeerStream parser;
    std::vector<PeerMessage> got;
    std::size_t at = 0;
    for (std::size_t index = 0; at < split.size; ++index) {
        std::size_t segment = std::min(split.Length(index), split.size - at);
        // A feed may stop at the end of a message, so the rest of the segment is offered again
        // until it is used up.
        while (segment > 0) {
            PeerMessage m;
            std::size_t taken = 0;
            const bool complete = parser.Feed(split.stream + at, segment, &m, &taken);
            // Checked before the subtraction below: taking 0 would loop forever, and taking too
            // many would wrap the unsigned segment length.
            if (taken == 0 || taken > segment) Fail("a feed took no bytes or too many");
            if (complete) got.push_back(m);
            at += taken;
            segment -= taken;
        }
    }
    if (got.size() != expected.size()) Fail("the parser gave another number of messages");
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (!Same(got[i], expected[i])) Fail("the parser gave another message");
    }
    // Leftover bytes in the reference must show as an unfinished message in the parser, and none
    // as a clean boundary.
    if (parser.Partial() != (partial != 0)) Fail("the parser's partial state is wrong");
}

struct Connected {
    // The comma expression registers the messages before the service is constructed; quiet is
    // declared ahead of service so that it exists by then.
    Connected() : service((RegisterServiceMessages(quiet), quiet.Get())) {
        service.mainThreadId = kMain;
        WorkerTestView::Adopt(service.driverThread, &service, kDriver);
        quiet.SetCurrentThread(kDriver);
        WorkerTestView::StartSockets(service.driverThread);
        // The socket is put straight into the connected state, so no connect sequence has to be
        // played first.
        socket().handle = bench::QuietPlatform::kPeerSocket;
        socket().state = SocketState::Connected;
    }
    CZelSocket& socket() { return WorkerTestView::Socket(service.driverThread); }
    bench::QuietPlatform quiet;
    CZelService service;
};

void CheckSocket(const Split& split, const std::vector<PeerMessage>& expected) {
    Connected peer;  // a new connection: a new stream
    std::vector<Message> posted;
    const auto take = [&] {
        peer.quiet.SetCurrentThread(kMain);
        Message msg;
        // Taken as the main loop takes it, so the peer's backlog goes down.
        while (peer.quiet.PeekMessage(msg, kPmRemove)) {
            posted.push_back(msg);
            peer.service.HandleMessage(msg);
        }
        peer.quiet.SetCurrentThread(kDriver);
    };
    std::size_t at = 0;
    for (std::size_t index = 0; at < split.size; ++index) {
        const std::size_t segment = std::min({split.Length(index), split.size - at, std::size_t{1024}});
        if (!peer.quiet.FeedPeer(split.stream + at, segment)) Fail("the quiet peer buffer overflowed");
        at += segment;
        // The socket reads one message per notification while bytes wait.
        while (peer.quiet.PeerBytesWaiting() > 0) {
            const std::size_t before = peer.quiet.PeerBytesWaiting();
            peer.socket().OnNotification(MakeSelectLParam(kFdRead, 0));
            take();
            if (peer.quiet.PeerBytesWaiting() == before) Fail("a read notification took nothing");
        }
    }
    std::vector<Message> wanted;
    for (const PeerMessage& m : expected) {
        if (m.Type() == kPeerTypeKey) wanted.push_back({WindowHandle(), WM_ZelKey, m.Payload(0), 0});
        if (m.Type() == kPeerTypeKeySwitch) wanted.push_back({WindowHandle(), WM_ZelSwitch, m.Payload(0), 0});
    }
    if (posted.size() != wanted.size()) Fail("the socket posted another number of messages");
    for (std::size_t i = 0; i < posted.size(); ++i) {
        if (posted[i].message != wanted[i].message || posted[i].wParam != wanted[i].wParam) {
            Fail("the socket posted another message");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Split split = TakeSplit(data, size);
    std::size_t partial = 0;
    // One reference serves both checks, so parser and socket are held to the same messages.
    const std::vector<PeerMessage> expected = Reference(split.stream, split.size, &partial);
    CheckParser(split, expected, partial);
    CheckSocket(split, expected);
    return 0;
}
