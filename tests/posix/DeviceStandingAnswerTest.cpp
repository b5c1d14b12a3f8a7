// Standing answers on a device-protocol socket: a control the driver has
// answered ahead is answered by PosixDevices without asking the driver; any
// control the standing answer does not fit, and every control of a driver
// that never pushes, is still a round trip. A fake driver on the socket
// counts what it is asked.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include <time.h>

#include "platform/Threads.h"
#include "platform/posix/PosixDeviceProtocol.h"
#include "platform/posix/PosixDevices.h"
#include "platform/posix/PosixMessageQueue.h"
#include "platform/posix/PosixTimers.h"
#include "tests/posix/TestSupport.h"

namespace zel::posix::test {
namespace {

constexpr std::uint32_t kCount = 0x80002000;  // the CAN driver's address count
constexpr std::uint32_t kOther = 0x80002010;
// Answered by the fake driver with success and nothing: a round trip that
// takes in everything the driver pushed before its reply.
constexpr std::uint32_t kSync = 0x80002020;

devproto::Bytes Dword(std::uint32_t value) {
    devproto::Bytes bytes;
    devproto::PutU32(bytes, value);
    return bytes;
}

// The driver side: one connection, controls counted per code and answered
// from a table (codes not in it: ERROR_INVALID_FUNCTION).
class FakeDriver {
public:
    explicit FakeDriver(const std::string& path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        listening_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(listener_, 1) == 0;
        if (listening_) thread_ = std::thread([this] { Serve(); });
    }
    ~FakeDriver() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (conn_ >= 0) ::close(conn_);
        if (listener_ >= 0) ::close(listener_);
    }
    bool Listening() const { return listening_; }

    void Answer(std::uint32_t code, std::uint32_t status, devproto::Bytes output) {
        std::lock_guard lock(mutex_);
        answers_[code] = {status, std::move(output)};
    }
    // Bytes to the service, in order with the replies.
    bool Push(const devproto::Bytes& bytes) {
        for (int i = 0; i < 200 && conn_.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard lock(mutex_);
        return conn_ >= 0 &&
               ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    std::uint32_t Asked(std::uint32_t code) {
        std::lock_guard lock(mutex_);
        return asked_[code];
    }

private:
    struct Reply {
        std::uint32_t status = 1;
        devproto::Bytes output;
    };

    void Serve() {
        while (running_ && conn_ < 0) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        devproto::Parser parser;
        while (running_) {
            pollfd p{conn_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            std::uint8_t buffer[512];
            const ssize_t n = ::read(conn_, buffer, sizeof buffer);
            if (n <= 0) return;
            parser.Feed(buffer, static_cast<std::size_t>(n));
            devproto::Message message;
            devproto::ControlRequest request;
            while (parser.Next(message)) {
                if (!devproto::DecodeControl(message, request)) continue;
                std::lock_guard lock(mutex_);
                ++asked_[request.code];
                Reply reply = request.code == kSync ? Reply{0, {}} : answers_[request.code];
                if (reply.output.size() > request.outSize) reply.output.resize(request.outSize);
                const devproto::Bytes bytes = devproto::EncodeReply(
                    request.sequence, reply.status, static_cast<std::uint32_t>(reply.output.size()), reply.output);
                ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            }
        }
    }

    int listener_ = -1;
    std::atomic<int> conn_{-1};
    bool listening_ = false;
    std::atomic<bool> running_{true};
    std::thread thread_;
    std::mutex mutex_;  // answers_, asked_ and writes on conn_
    std::map<std::uint32_t, Reply> answers_;
    std::map<std::uint32_t, std::uint32_t> asked_;
};

class DeviceStandingAnswer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.Made());
        driver_ = std::make_unique<FakeDriver>(dir_.File("LumCanPnP"));
        ASSERT_TRUE(driver_->Listening());
        handle_ = devices_.CreateFile("\\\\.\\LumCanPnP", 0, 0, 0, 0);
        ASSERT_FALSE(handle_ == DeviceHandle::Invalid());
        driver_->Answer(kCount, 0, Dword(0xC0));  // what the driver says when asked
    }
    void TearDown() override {
        if (!(handle_ == DeviceHandle::Invalid())) devices_.CloseDevice(handle_);
    }

    // Pushes, then makes one round trip so that the push is taken in.
    void PushAndSync(const devproto::Bytes& message) {
        ASSERT_TRUE(driver_->Push(message));
        std::uint32_t returned = 0;
        ASSERT_TRUE(devices_.DeviceIoControl(handle_, kSync, nullptr, 0, nullptr, 0, &returned));
    }

    struct Result {
        bool ok = false;
        std::uint32_t error = 0;
        std::uint32_t value = 0;
        std::uint32_t returned = 0;
    };
    Result Control(std::uint32_t code, std::uint32_t outSize = 4, std::uint32_t inSize = 0) {
        Result r;
        std::uint8_t out[8] = {};
        const std::uint32_t input = 7;
        r.ok =
            devices_.DeviceIoControl(handle_, code, inSize != 0 ? &input : nullptr, inSize, out, outSize, &r.returned);
        r.error = devices_.GetLastError();
        r.value = devproto::GetU32(out);
        return r;
    }

    TempDir dir_{"zel-standing"};
    std::unique_ptr<FakeDriver> driver_;
    PosixDevices devices_{dir_.Path().string()};
    DeviceHandle handle_ = DeviceHandle::Invalid();
};

// A driver that never pushes: every control is asked, as before standing
// answers existed.
TEST_F(DeviceStandingAnswer, WithoutAPushEveryControlIsARoundTrip) {
    for (int i = 0; i < 5; ++i) {
        const Result r = Control(kCount);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value, 0xC0u);
    }
    EXPECT_EQ(driver_->Asked(kCount), 5u);
}

// Which controls a standing answer of 4 bytes answers, and which still go
// to the driver.
TEST_F(DeviceStandingAnswer, AnswersOnlyTheControlsItFits) {
    PushAndSync(devproto::EncodeStandingAnswer(kCount, 0, Dword(3)));
    struct Case {
        const char* what;
        std::uint32_t code;
        std::uint32_t outSize;
        std::uint32_t inSize;
        bool asked;
    };
    const Case cases[] = {
        {"the code, no input, room for 4 bytes", kCount, 4, 0, false},
        {"the code, more room than needed", kCount, 8, 0, false},
        {"the code, room for 2 bytes only", kCount, 2, 0, true},
        {"the code with input", kCount, 4, 4, true},
        {"another code", kOther, 4, 0, true},
    };
    for (const Case& c : cases) {
        const std::uint32_t before = driver_->Asked(c.code);
        const Result r = Control(c.code, c.outSize, c.inSize);
        EXPECT_EQ(driver_->Asked(c.code) - before, c.asked ? 1u : 0u) << c.what;
        if (!c.asked) {
            EXPECT_TRUE(r.ok) << c.what;
            EXPECT_EQ(r.value, 3u) << c.what;
            EXPECT_EQ(r.returned, 4u) << c.what;
        }
    }
}

// The count changes: each push replaces the answer, a withdrawal sends the
// control to the driver again, a pushed failure fails the control.
TEST_F(DeviceStandingAnswer, PushedChangesReplaceWithdrawAndFail) {
    PushAndSync(devproto::EncodeStandingAnswer(kCount, 0, Dword(0)));
    EXPECT_EQ(Control(kCount).value, 0u);
    PushAndSync(devproto::EncodeStandingAnswer(kCount, 0, Dword(42)));
    EXPECT_EQ(Control(kCount).value, 42u);
    EXPECT_EQ(driver_->Asked(kCount), 0u);

    PushAndSync(devproto::EncodeStandingAnswer(kCount, kErrorNotSupported, {}));
    const Result failed = Control(kCount);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, kErrorNotSupported);
    EXPECT_EQ(driver_->Asked(kCount), 0u);

    PushAndSync(devproto::EncodeWithdrawAnswer(kCount));
    EXPECT_EQ(Control(kCount).value, 0xC0u);
    EXPECT_EQ(driver_->Asked(kCount), 1u);
}

// A push the service does not take in anything else for: with no read
// waiting, the control looks at the socket itself once its last look is
// older than the freshness bound, and answers the new value unasked.
TEST_F(DeviceStandingAnswer, PushIsSeenWithoutARoundTripWhenNoReadWaits) {
    PushAndSync(devproto::EncodeStandingAnswer(kCount, 0, Dword(1)));
    ASSERT_TRUE(driver_->Push(devproto::EncodeStandingAnswer(kCount, 0, Dword(2))));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(Control(kCount).value, 2u);
    EXPECT_EQ(driver_->Asked(kCount), 0u);
}

// Standing answers that cannot be kept leave the control to the driver; a
// fifth code finds no slot; one shorter than its code breaks the protocol.
TEST_F(DeviceStandingAnswer, AnswersThatCannotBeKeptAreAskedAndABrokenOneKillsTheDevice) {
    PushAndSync(devproto::EncodeStandingAnswer(kCount, 0, Dword(5)));
    PushAndSync(devproto::EncodeStandingAnswer(kCount, 0, devproto::Bytes(devproto::kMaxStandingOutput + 1, 9)));
    EXPECT_EQ(Control(kCount).value, 0xC0u) << "an answer too long to keep withdraws the older one";
    EXPECT_EQ(driver_->Asked(kCount), 1u);

    for (std::uint32_t i = 0; i < 5; ++i) {
        driver_->Answer(kOther + 0x100 * i, 0, Dword(0xA0 + i));
        PushAndSync(devproto::EncodeStandingAnswer(kOther + 0x100 * i, 0, Dword(i)));
    }
    for (std::uint32_t i = 0; i < 5; ++i) {
        const Result r = Control(kOther + 0x100 * i);
        EXPECT_EQ(r.value, i < 4 ? i : 0xA4u) << i;
        EXPECT_EQ(driver_->Asked(kOther + 0x100 * i), i < 4 ? 0u : 1u) << i;
    }

    const std::uint8_t broken[] = {2, 0, 0, 0, devproto::kStandingAnswer, 0x20, 0x00};
    ASSERT_TRUE(driver_->Push(devproto::Bytes(std::begin(broken), std::end(broken))));
    std::uint32_t returned = 0;
    EXPECT_FALSE(devices_.DeviceIoControl(handle_, kSync, nullptr, 0, nullptr, 0, &returned));
    EXPECT_EQ(devices_.GetLastError(), kErrorGenFailure);
    EXPECT_FALSE(Control(kOther).ok) << "the dead device answers nothing from its standing answers";
}

// A control whose answer is queued behind more frames than the device holds
// while no read waits: it times out as before, but sleeps through the wait
// instead of spinning on a socket that stays readable (a spinning SCHED_RR
// driver thread meets the real-time CPU limit and the daemon is killed).
TEST_F(DeviceStandingAnswer, ControlBehindFramesItCannotTakeSleepsInsteadOfSpinning) {
    const std::uint8_t frame[14] = {1};
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(driver_->Push(devproto::Encode(devproto::kFrame, frame, sizeof frame)));
    timespec before{};
    timespec after{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    const Result r = Control(kCount);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kErrorSemTimeout);
    const double cpuMs = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
    EXPECT_LT(cpuMs, 40.0) << "CPU time of a " << PosixDevices::kControlTimeoutMs << " ms wait";
}

// Reads on the test thread's own loop: the completed reads' bytes, in order.
struct ReadLog {
    Overlapped overlapped{};
    std::uint8_t buffer[14] = {};
    std::vector<std::uint8_t> firstBytes;
    static void Done(std::uint32_t error, std::uint32_t transferred, Overlapped* overlapped) {
        auto* log = reinterpret_cast<ReadLog*>(overlapped->hEvent);
        if (error == kErrorSuccess && transferred > 0) log->firstBytes.push_back(log->buffer[0]);
    }
};

// Frames that come while no read waits (the read before completed, the next
// is not issued yet) are taken in once and wait for the next reads, in their
// order; the readable socket does not keep the thread busy meanwhile.
TEST_F(DeviceStandingAnswer, FramesWithNoReadWaitingAreTakenInOnceAndKeepTheirOrder) {
    PosixTimers timers;
    PosixMessageQueue queue(timers);
    ReadLog log;
    log.overlapped.hEvent = &log;
    const auto read = [&] {
        return devices_.ReadFileEx(handle_, log.buffer, sizeof log.buffer, &log.overlapped, &ReadLog::Done);
    };
    const auto waitFor = [&](std::size_t frames) {
        for (int i = 0; i < 100 && log.firstBytes.size() < frames; ++i) {
            queue.MsgWaitForMultipleObjectsEx(0, nullptr, 20, 0, kMwmoAlertable);
        }
        return log.firstBytes.size() >= frames;
    };
    std::uint8_t frame[14] = {100};
    ASSERT_TRUE(read());
    ASSERT_TRUE(driver_->Push(devproto::Encode(devproto::kFrame, frame, sizeof frame)));
    ASSERT_TRUE(waitFor(1));
    // More than the device holds, while no read waits.
    constexpr int kLater = 12;
    for (int i = 1; i <= kLater; ++i) {
        frame[0] = static_cast<std::uint8_t>(100 + i);
        ASSERT_TRUE(driver_->Push(devproto::Encode(devproto::kFrame, frame, sizeof frame)));
    }
    timespec before{};
    timespec after{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    // At most one wake-up, the one that takes the frames in.
    std::uint32_t woke = queue.MsgWaitForMultipleObjectsEx(0, nullptr, 100, 0, kMwmoAlertable);
    if (woke == kWaitIoCompletion) woke = queue.MsgWaitForMultipleObjectsEx(0, nullptr, 100, 0, kMwmoAlertable);
    EXPECT_EQ(woke, kWaitTimeout);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    const double cpuMs = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
    EXPECT_LT(cpuMs, 40.0) << "CPU time of 100 to 200 ms of waits with no read waiting";
    for (int i = 1; i <= kLater; ++i) {
        ASSERT_TRUE(read()) << i;
        ASSERT_TRUE(waitFor(static_cast<std::size_t>(i) + 1)) << i;
    }
    for (int i = 0; i <= kLater; ++i) EXPECT_EQ(log.firstBytes[static_cast<std::size_t>(i)], 100 + i) << i;
}

}  // namespace
}  // namespace zel::posix::test
