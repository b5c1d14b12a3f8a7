// Sim devices: scripted drivers behind device paths.
//
// A test says which devices exist, hands a device the bytes its next read
// delivers (or the error it fails with), answers device controls and makes a
// device go away and come back. Reads and writes complete as completion
// routines queued on the issuing thread (SimKernel::QueueApc), so they run
// only inside that thread's alertable wait. Every call is recorded in the
// kernel's call log. All scripting calls are thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Device.h"
#include "platform/sim/SimKernel.h"

namespace zel::sim {

using Bytes = std::vector<std::uint8_t>;

// One device control as the driver received it.
struct SimControlCall {
    std::uint32_t code = 0;
    Bytes input;
    std::uint32_t outSize = 0;
    bool succeeded = false;
};

// A scripted control answer: success with these output bytes and this
// returned byte count, or failure with an error code.
struct SimControlAnswer {
    bool succeed = false;
    Bytes output;  // copied into the caller's buffer, at most outSize bytes
    std::uint32_t bytesReturned = 0;
    std::uint32_t error = kErrorGenFailure;
};

// A driver's own control logic, when a fixed answer is not enough. Runs on
// the calling thread without any sim lock held.
using SimControlHandler = std::function<SimControlAnswer(const SimControlCall& call)>;

class SimDevices final : public IDevices {
public:
    explicit SimDevices(SimKernel& kernel);
    ~SimDevices() override;

    DeviceHandle CreateFile(const char* path, std::uint32_t access, std::uint32_t shareMode, std::uint32_t creation,
                            std::uint32_t flags) override;
    bool CloseDevice(DeviceHandle device) override;
    bool ReadFileEx(DeviceHandle device, void* buffer, std::uint32_t size, Overlapped* overlapped,
                    CompletionRoutine routine) override;
    bool WriteFileEx(DeviceHandle device, const void* buffer, std::uint32_t size, Overlapped* overlapped,
                     CompletionRoutine routine) override;
    bool DeviceIoControl(DeviceHandle device, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                         std::uint32_t outSize, std::uint32_t* bytesReturned) override;
    bool ControlAnswered(DeviceHandle device) override;
    std::uint32_t GetLastError() override;
    // Only after GiveArrivalNotices(true), as on a platform that has them;
    // then every AddDevice or RestoreDevice runs the routine.
    bool NotifyArrivals(ArrivalRoutine routine, void* context) override;
    void GiveArrivalNotices(bool give);

    // Presence. A device that was never added does not exist: opening it
    // fails with kErrorFileNotFound.
    void AddDevice(const std::string& path);
    // Opens fail with this error while the device is present (0: they succeed).
    void FailOpens(const std::string& path, std::uint32_t error);
    // Gone until restored: outstanding I/O fails with kErrorDeviceNotConnected,
    // the open handle is dead, new opens fail.
    void RemoveDevice(const std::string& path);
    void RestoreDevice(const std::string& path);
    // A driver reset: outstanding I/O fails, the open handle is dead, and the
    // device can be opened again at once.
    void UnplugDevice(const std::string& path);

    // Inbound data: completes the oldest outstanding read with these bytes
    // (at most the read's size), or the next read if none is outstanding.
    void Deliver(const std::string& path, const Bytes& bytes);
    // The oldest outstanding read (or the next) fails with this error.
    void FailRead(const std::string& path, std::uint32_t error);

    // Writes complete at once with success, unless held; held writes wait for
    // CompleteWrite, which completes the oldest with the given error.
    void HoldWrites(const std::string& path, bool hold);
    bool CompleteWrite(const std::string& path, std::uint32_t error);
    // WriteFileEx on an open handle fails at once with this error (0: works).
    void FailWriteStarts(const std::string& path, std::uint32_t error);
    void FailReadStarts(const std::string& path, std::uint32_t error);

    // Device controls: a fixed answer per code, or a handler for all codes.
    // Codes without an answer fail with kErrorNotSupported.
    void SetControlAnswer(const std::string& path, std::uint32_t code, const SimControlAnswer& answer);
    void SetControlHandler(const std::string& path, SimControlHandler handler);
    // The driver answers, late, a control that timed out: ControlAnswered is
    // true once for the open device.
    void AnswerTimedOutControl(const std::string& path);

    // Views.
    std::vector<Bytes> Written(const std::string& path) const;  // in issue order
    std::vector<SimControlCall> Controls(const std::string& path) const;
    bool IsOpen(const std::string& path) const;
    int OpenCount(const std::string& path) const;  // successful opens so far
    std::size_t OutstandingReads(const std::string& path) const;
    std::size_t OutstandingWrites(const std::string& path) const;
    std::size_t MaxOutstandingReads(const std::string& path) const;
    std::size_t MaxOutstandingWrites(const std::string& path) const;
    // CloseDevice calls made while a control on the same handle was running;
    // such a control fails with kErrorOperationAborted.
    std::size_t CloseDuringControl() const;

private:
    struct PendingIo {
        void* buffer = nullptr;
        std::uint32_t size = 0;
        Overlapped* overlapped = nullptr;
        CompletionRoutine routine = nullptr;
        ThreadId thread = 0;
    };
    struct Device {
        bool present = false;
        std::uint32_t openError = 0;
        std::uint32_t readStartError = 0;
        std::uint32_t writeStartError = 0;
        bool holdWrites = false;
        std::deque<Bytes> inbound;
        std::deque<std::uint32_t> readFailures;
        std::vector<Bytes> written;
        std::map<std::uint32_t, SimControlAnswer> answers;
        SimControlHandler handler;
        std::vector<SimControlCall> controls;
        std::uintptr_t liveHandle = 0;
        int opens = 0;
        std::size_t maxReads = 0;
        std::size_t maxWrites = 0;
        bool lateAnswer = false;
    };
    struct Instance {
        std::string path;
        bool dead = false;
        std::deque<PendingIo> reads;
        std::deque<PendingIo> writes;
        int controlsRunning = 0;
    };

    // Callers hold mutex_.
    Device& DeviceAt(const std::string& path);
    const Device* FindDevice(const std::string& path) const;
    Instance* FindInstance(DeviceHandle device);
    Instance* LiveInstance(const std::string& path);
    void CompleteReads(Instance& instance, Device& device);
    void FailAll(Instance& instance, std::uint32_t error);
    void Kill(Device& device, std::uint32_t error);
    void QueueCompletion(const PendingIo& io, std::uint32_t error, Bytes data);

    SimKernel& kernel_;
    mutable std::mutex mutex_;
    std::map<std::string, Device> devices_;
    std::map<std::uintptr_t, Instance> instances_;
    std::uintptr_t nextHandle_ = 0x5000;
    std::size_t closeDuringControl_ = 0;
    bool arrivalNotices_ = false;
    ArrivalRoutine arrivalRoutine_ = nullptr;
    void* arrivalContext_ = nullptr;
    ThreadId arrivalThread_ = 0;
};

}  // namespace zel::sim
