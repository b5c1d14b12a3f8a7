// Devices: opening, overlapped reads completing only in the alertable wait,
// a read cancelled by the close and by the device's removal, device controls
// answered and timed out.
#include <cstring>

#include "tests/contract/Contract.h"

namespace zel::contract {
namespace {

// What one completion routine saw.
struct Completion {
    int runs = 0;
    // Not the success code, so a check for success cannot pass before the routine has run.
    std::uint32_t error = 0xFFFFFFFFu;
    std::uint32_t bytes = 0;
    Overlapped* overlapped = nullptr;
};

// Finds its Completion through hEvent, which ReadFileEx and WriteFileEx leave to the caller.
// Whoever starts an operation with this routine must therefore point hEvent at a Completion that
// is still alive when the routine runs.
void Completed(std::uint32_t error, std::uint32_t bytes, Overlapped* overlapped) {
    auto* seen = static_cast<Completion*>(overlapped->hEvent);
    ++seen->runs;
    seen->error = error;
    seen->bytes = bytes;
    seen->overlapped = overlapped;
}

// Gives a case one driver, one handle and one overlapped operation at a time, since buffer,
// overlapped and seen are shared by its reads. TearDown closes the handle before these members are
// destroyed, and the driver is destroyed before the target, which belongs to the base class.
class Devices : public Contract {
protected:
    void SetUp() override {
        MakeQueue();
        driver = target->AddDevice("ZelContract");
        if (!driver) {
            // A skip here keeps the case's body from running, but TearDown still runs, with device
            // still invalid.
            GTEST_SKIP() << "no test driver in this build for " << KindName(target->Which());
        }
    }
    void TearDown() override {
        if (device != DeviceHandle::Invalid()) {
            EXPECT_TRUE(target->Devices().CloseDevice(device));
        }
    }
    DeviceHandle Open() {
        return target->Devices().CreateFile(driver->Path().c_str(), kGenericRead | kGenericWrite, 0, kOpenExisting,
                                            kFileFlagOverlapped);
    }
    bool StartRead() {
        overlapped.hEvent = &seen;
        return target->Devices().ReadFileEx(device, buffer, sizeof buffer, &overlapped, Completed);
    }
    // Alertable waits until the routine has run, at most timeoutMs.
    std::uint32_t WaitForCompletion(std::uint32_t timeoutMs) {
        const std::int64_t deadline = NowMs() + timeoutMs;
        std::uint32_t woke = kWaitTimeout;
        // The routine's own count ends the loop, not the wait's result, because a wait can also
        // return for a message or at the end of its 100 ms slice. The last slice may run past the
        // deadline by up to about 100 ms.
        while (seen.runs == 0 && NowMs() < deadline) {
            woke = target->Queue().MsgWaitForMultipleObjectsEx(0, nullptr, 100, kQsAllInput, kMwmoAlertable);
        }
        // The result of the last wait. It is kWaitTimeout when the routine had already run before
        // the call, as the loop is then not entered.
        return woke;
    }

    std::unique_ptr<Driver> driver;
    DeviceHandle device = DeviceHandle::Invalid();
    std::uint8_t buffer[64] = {};
    Overlapped overlapped;
    Completion seen;
};

using DevicePaths = Contract;

// Runs on the plain fixture, so it needs no driver and is not skipped where AddDevice returns
// null.
TEST_F(DevicePaths, OpeningAPathWithoutADeviceFailsWithFileNotFound) {
    const DeviceHandle missing =
        target->Devices().CreateFile("\\\\.\\ZelContractNothing", kGenericRead, 0, kOpenExisting, kFileFlagOverlapped);
    EXPECT_EQ(missing, DeviceHandle::Invalid());
    EXPECT_EQ(target->Devices().GetLastError(), kErrorFileNotFound);
}

TEST_F(Devices, AReadCompletesOnlyInsideTheAlertableWait) {
    device = Open();
    ASSERT_NE(device, DeviceHandle::Invalid()) << "error " << target->Devices().GetLastError();
    ASSERT_TRUE(StartRead()) << "error " << target->Devices().GetLastError();
    driver->Deliver({1, 2, 3, 4, 5});
    target->Threads().Sleep(30);
    // The bytes were delivered before the sleep, so the read has had time to finish underneath.
    // The flags are 0 here, without kMwmoAlertable, so the wait must run its full 30 ms and report
    // a time-out.
    EXPECT_EQ(target->Queue().MsgWaitForMultipleObjectsEx(0, nullptr, 30, kQsAllInput, 0), kWaitTimeout);
    EXPECT_EQ(seen.runs, 0) << "not in a wait that is not alertable, nor in Sleep";
    EXPECT_EQ(WaitForCompletion(5000), kWaitIoCompletion);
    EXPECT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.error, kErrorSuccess);
    EXPECT_EQ(seen.bytes, 5u);
    EXPECT_EQ(seen.overlapped, &overlapped);
    EXPECT_EQ(overlapped.hEvent, &seen) << "hEvent is the caller's";
    EXPECT_EQ(std::memcmp(buffer, "\1\2\3\4\5", 5), 0);
}

TEST_F(Devices, AWriteCompletesInsideTheAlertableWaitWithItsBytesTaken) {
    device = Open();
    ASSERT_NE(device, DeviceHandle::Invalid());
    overlapped.hEvent = &seen;
    const std::uint8_t frame[] = {2, 0, 8, 6, 1};
    ASSERT_TRUE(target->Devices().WriteFileEx(device, frame, sizeof frame, &overlapped, Completed))
        << "error " << target->Devices().GetLastError();
    EXPECT_EQ(WaitForCompletion(5000), kWaitIoCompletion);
    EXPECT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.error, kErrorSuccess);
    EXPECT_EQ(seen.bytes, sizeof frame);
    Bytes written;
    // The write may complete before the driver has read the bytes, so this polls for up to about a
    // second (100 rounds of 10 ms). It stops at once where Written returns false.
    for (int i = 0; i < 100 && driver->Written(written) && written.size() < sizeof frame; ++i) {
        target->Threads().Sleep(10);
    }
    // Asks again to tell a target that cannot see writes from one that can; only the latter has
    // its bytes compared.
    if (driver->Written(written)) {
        EXPECT_EQ(written, Bytes(frame, frame + sizeof frame));
    }
}

TEST_F(Devices, ClosingCompletesTheOutstandingReadAsAborted) {
    device = Open();
    ASSERT_NE(device, DeviceHandle::Invalid());
    ASSERT_TRUE(StartRead());
    ASSERT_TRUE(target->Devices().CloseDevice(device));
    // Keeps TearDown from closing the same handle a second time.
    device = DeviceHandle::Invalid();
    // Win32's close waits alertably for the cancelled read, whose buffer
    // must stay untouched until it has completed: the routine runs inside it.
    const PerPlatform<int> runsInClose{0, 0, 1};
    EXPECT_EQ(seen.runs, runsInClose.For(target->Which())) << KindName(target->Which());
    // The result is not checked because it differs: where the routine ran inside the close, the
    // loop is not entered and kWaitTimeout comes back. The count of 1 below holds either way, and
    // also shows that the routine did not run twice.
    WaitForCompletion(5000);
    EXPECT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.error, kErrorOperationAborted);
    EXPECT_EQ(seen.bytes, 0u);
}

TEST_F(Devices, RemovalFailsTheOutstandingReadAndTheHandle) {
    device = Open();
    ASSERT_NE(device, DeviceHandle::Invalid());
    ASSERT_TRUE(StartRead());
    driver->Remove();
    EXPECT_EQ(WaitForCompletion(5000), kWaitIoCompletion);
    EXPECT_EQ(seen.runs, 1);
    EXPECT_NE(seen.error, kErrorSuccess);
    // The error is the driver's: the Windows test driver ends the read with
    // STATUS_DEVICE_REMOVED; 0 stands for "any error".
    const PerPlatform<std::uint32_t> removed{kErrorDeviceNotConnected, kErrorDeviceNotConnected, 0};
    if (removed.For(target->Which()) != 0) {
        EXPECT_EQ(seen.error, removed.For(target->Which())) << KindName(target->Which());
    }
    // Clears the first read's result, so that the count below belongs to the second read alone.
    seen = {};
    // Both outcomes are accepted: the read may be refused at once, or it may start and then fail
    // through its routine. Only a read that completes with success breaks the contract.
    if (StartRead()) {
        WaitForCompletion(5000);
        EXPECT_EQ(seen.runs, 1);
        EXPECT_NE(seen.error, kErrorSuccess) << "a read on a removed device fails";
    }
    EXPECT_EQ(target->Devices().CreateFile(driver->Path().c_str(), kGenericRead, 0, kOpenExisting, kFileFlagOverlapped),
              DeviceHandle::Invalid())
        << "a removed device does not open";
}

TEST_F(Devices, AnAnsweredControlReturnsItsOutput) {
    constexpr std::uint32_t kCode = 0x80002000;
    // The four bytes are the number 7 with its low byte first, so out reads as 7 and returned as
    // 4. The answer is set before the device is opened, so it is in place when the control
    // arrives.
    driver->Answer(kCode, {7, 0, 0, 0});
    device = Open();
    ASSERT_NE(device, DeviceHandle::Invalid());
    std::uint32_t out = 0, returned = 0;
    ASSERT_TRUE(target->Devices().DeviceIoControl(device, kCode, nullptr, 0, &out, sizeof out, &returned))
        << "error " << target->Devices().GetLastError();
    EXPECT_EQ(out, 7u);
    EXPECT_EQ(returned, 4u);
}

TEST_F(Devices, AControlTheDriverDoesNotAnswerTimesOut) {
    device = Open();
    ASSERT_NE(device, DeviceHandle::Invalid());
    constexpr std::uint32_t kCode = 0x80002010;
    driver->Silence(kCode);
    std::uint32_t out = 0, returned = 0;
    // Taken just before the control, so the difference below measures the blocking call itself and
    // not the opening of the device.
    const std::int64_t before = NowMs();
    EXPECT_FALSE(target->Devices().DeviceIoControl(device, kCode, nullptr, 0, &out, sizeof out, &returned));
    EXPECT_EQ(target->Devices().GetLastError(), kErrorSemTimeout);
    EXPECT_LT(NowMs() - before, 900) << "at most about 200 ms, with room for a loaded machine";
    // Whether the device may be asked again: Win32 cancels the control, and
    // a driver that took the cancel has nothing left pending; elsewhere the
    // control stays unanswered until the driver answers it.
    const PerPlatform<bool> answered{false, false, true};
    EXPECT_EQ(target->Devices().ControlAnswered(device), answered.For(target->Which())) << KindName(target->Which());
}

}  // namespace
}  // namespace zel::contract
