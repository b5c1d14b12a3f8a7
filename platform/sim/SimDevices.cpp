/*
 * Plays device drivers in memory: opens, overlapped reads and writes, and device controls are
 * answered from state that scripting calls set per path. Two maps under mutex_ carry it: a device
 * entry lives on across opens with its script and logs, while an instance lasts from CreateFile to
 * CloseDevice and holds the outstanding I/O. liveHandle links a device to its one usable instance
 * and is zero when there is none. Reads meet scripted data or errors in CompleteReads, whichever
 * side arrives first, and results go out as APCs on the issuing thread.
 */
#include "platform/sim/SimDevices.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zel::sim {

namespace {

// Kept per thread, as the Windows last error is, so a failure on one thread does not overwrite the
// code another is about to read.
thread_local std::uint32_t t_lastError = 0;

std::string Hex(const void* data, std::uint32_t size) {
    std::string text;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::uint32_t i = 0; i < size; ++i) {
        // Room for a space, two digits and the terminator; the bytes 0a and ff give "0a ff".
        char item[4];
        std::snprintf(item, sizeof item, i ? " %02x" : "%02x", bytes[i]);
        text += item;
    }
    return text;
}

std::string CodeText(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", code);
    return text;
}

}  // namespace

SimDevices::SimDevices(SimKernel& kernel) : kernel_(kernel) {}

SimDevices::~SimDevices() = default;

// Creates a blank entry for an unknown path, so a test can script a device before adding it;
// present stays false until AddDevice.
SimDevices::Device& SimDevices::DeviceAt(const std::string& path) { return devices_[path]; }

const SimDevices::Device* SimDevices::FindDevice(const std::string& path) const {
    auto it = devices_.find(path);
    return it == devices_.end() ? nullptr : &it->second;
}

// The pointer stays valid until CloseDevice erases the entry, so it must not be kept once mutex_
// is released.
SimDevices::Instance* SimDevices::FindInstance(DeviceHandle device) {
    auto it = instances_.find(device.value);
    return it == instances_.end() ? nullptr : &it->second;
}

SimDevices::Instance* SimDevices::LiveInstance(const std::string& path) {
    Device& device = DeviceAt(path);
    if (device.liveHandle == 0) {
        return nullptr;
    }
    return FindInstance(DeviceHandle(device.liveHandle));
}

void SimDevices::QueueCompletion(const PendingIo& io, std::uint32_t error, Bytes data) {
    // The completion copies the data and runs the routine on the issuing
    // thread, inside its alertable wait, as a real driver's completion does.
    std::uint32_t transferred = std::min<std::uint32_t>(io.size, static_cast<std::uint32_t>(data.size()));
    // A 64-byte read given 100 bytes reports 64 and the other 36 are dropped, not kept for the
    // next read. The caller's buffer is filled only when the APC runs, so it must live until then.
    PendingIo copy = io;
    kernel_.QueueApc(io.thread, [copy, error, transferred, bytes = std::move(data)]() {
        if (transferred != 0 && copy.buffer != nullptr) {
            std::memcpy(copy.buffer, bytes.data(), transferred);
        }
        copy.routine(error, transferred, copy.overlapped);
    });
}

// Pairs waiting reads with scripted results, oldest first, until one side runs out. Failures go
// before data: with both queued and no read outstanding, the first read gets the error and the
// second the bytes.
void SimDevices::CompleteReads(Instance& instance, Device& device) {
    while (!instance.reads.empty()) {
        if (!device.readFailures.empty()) {
            std::uint32_t error = device.readFailures.front();
            device.readFailures.pop_front();
            PendingIo io = instance.reads.front();
            instance.reads.pop_front();
            QueueCompletion(io, error, {});
            continue;
        }
        if (device.inbound.empty()) {
            return;
        }
        Bytes data = std::move(device.inbound.front());
        device.inbound.pop_front();
        PendingIo io = instance.reads.front();
        instance.reads.pop_front();
        QueueCompletion(io, kErrorSuccess, std::move(data));
    }
}

// Completes all outstanding I/O with the error and zero bytes. The queues are emptied as well, so
// no request can complete a second time.
void SimDevices::FailAll(Instance& instance, std::uint32_t error) {
    for (const PendingIo& io : instance.reads) {
        QueueCompletion(io, error, {});
    }
    instance.reads.clear();
    for (const PendingIo& io : instance.writes) {
        PendingIo write = io;
        kernel_.QueueApc(write.thread, [write, error]() { write.routine(error, 0, write.overlapped); });
    }
    instance.writes.clear();
}

// Cuts the open handle off but leaves its instance in the map, marked dead. The owner then gets
// kErrorDeviceNotConnected from further I/O and can still close the handle. Undelivered input and
// read failures are dropped; control answers, the handler, logs and counts survive.
void SimDevices::Kill(Device& device, std::uint32_t error) {
    if (device.liveHandle != 0) {
        if (Instance* instance = FindInstance(DeviceHandle(device.liveHandle))) {
            FailAll(*instance, error);
            instance->dead = true;
        }
        device.liveHandle = 0;
    }
    device.inbound.clear();
    device.readFailures.clear();
}

DeviceHandle SimDevices::CreateFile(const char* path, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
    std::string name = path ? path : "";
    kernel_.Record("Devices.CreateFile " + name);
    std::lock_guard lock(mutex_);
    Device& device = DeviceAt(name);
    // The order decides which error wins: an absent device reports not found even if FailOpens set
    // another code, and that code hides access denied.
    if (!device.present) {
        t_lastError = kErrorFileNotFound;
        return DeviceHandle::Invalid();
    }
    if (device.openError != 0) {
        t_lastError = device.openError;
        return DeviceHandle::Invalid();
    }
    if (device.liveHandle != 0) {  // opened for exclusive use already
        t_lastError = kErrorAccessDenied;
        return DeviceHandle::Invalid();
    }
    // Handle values are never reused, so a stale handle cannot reach a later open of the same
    // path.
    std::uintptr_t handle = nextHandle_++;
    instances_[handle].path = name;
    device.liveHandle = handle;
    ++device.opens;
    t_lastError = kErrorSuccess;
    return DeviceHandle(handle);
}

bool SimDevices::CloseDevice(DeviceHandle handle) {
    std::lock_guard lock(mutex_);
    Instance* instance = FindInstance(handle);
    if (instance == nullptr) {
        kernel_.Record("Devices.CloseDevice ?");
        t_lastError = kErrorInvalidHandle;
        return false;
    }
    kernel_.Record("Devices.CloseDevice " + instance->path);
    // Counts the close once, however many controls are running on the handle.
    if (instance->controlsRunning > 0) {
        ++closeDuringControl_;
    }
    // Must come before the erase, since the outstanding requests live in the instance. A dead
    // instance has none left.
    FailAll(*instance, kErrorOperationAborted);
    Device& device = DeviceAt(instance->path);
    // After an unplug the path may already be open under a newer handle; closing the old one must
    // not mark that one closed.
    if (device.liveHandle == handle.value) {
        device.liveHandle = 0;
    }
    instances_.erase(handle.value);
    t_lastError = kErrorSuccess;
    return true;
}

bool SimDevices::ReadFileEx(DeviceHandle handle, void* buffer, std::uint32_t size, Overlapped* overlapped,
                            CompletionRoutine routine) {
    std::lock_guard lock(mutex_);
    Instance* instance = FindInstance(handle);
    if (instance == nullptr) {
        kernel_.Record("Devices.ReadFileEx ?");
        t_lastError = kErrorInvalidHandle;
        return false;
    }
    kernel_.Record("Devices.ReadFileEx " + instance->path + " " + std::to_string(size));
    Device& device = DeviceAt(instance->path);
    if (instance->dead) {
        t_lastError = kErrorDeviceNotConnected;
        return false;
    }
    // A start failure returns false and its routine never runs, whereas an error from FailRead
    // lets the call return true and reaches the routine.
    if (device.readStartError != 0) {
        t_lastError = device.readStartError;
        return false;
    }
    // The issuing thread is noted here because its alertable wait is where the completion has to
    // run.
    instance->reads.push_back(PendingIo{buffer, size, overlapped, routine, kernel_.CurrentThreadId()});
    // Measured before matching, so a read that finds data waiting still counts as one outstanding.
    device.maxReads = std::max(device.maxReads, instance->reads.size());
    CompleteReads(*instance, device);
    t_lastError = kErrorSuccess;
    return true;
}

bool SimDevices::WriteFileEx(DeviceHandle handle, const void* buffer, std::uint32_t size, Overlapped* overlapped,
                             CompletionRoutine routine) {
    std::lock_guard lock(mutex_);
    Instance* instance = FindInstance(handle);
    if (instance == nullptr) {
        kernel_.Record("Devices.WriteFileEx ?");
        t_lastError = kErrorInvalidHandle;
        return false;
    }
    kernel_.Record("Devices.WriteFileEx " + instance->path + " " + Hex(buffer, size));
    Device& device = DeviceAt(instance->path);
    if (instance->dead) {
        t_lastError = kErrorDeviceNotConnected;
        return false;
    }
    if (device.writeStartError != 0) {
        t_lastError = device.writeStartError;
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    // Copied at issue time, so Written also shows writes that are held, fail later or are aborted
    // by a close.
    device.written.emplace_back(bytes, bytes + size);
    // The cast only lets reads and writes share PendingIo; a write's buffer is never written to.
    PendingIo io{const_cast<void*>(buffer), size, overlapped, routine, kernel_.CurrentThreadId()};
    instance->writes.push_back(io);
    device.maxWrites = std::max(device.maxWrites, instance->writes.size());
    if (!device.holdWrites) {
        // Takes back just this write. If two writes were held and holding is then switched off, a
        // third completes at once while the two still wait for CompleteWrite, and maxWrites
        // becomes 3.
        instance->writes.pop_back();
        kernel_.QueueApc(io.thread, [io]() { io.routine(kErrorSuccess, io.size, io.overlapped); });
    }
    t_lastError = kErrorSuccess;
    return true;
}

// Works in three steps: look up the handle and pick the answer under the lock, run a handler
// without it, then lock again to log the call and hand back the result. On failure the output
// buffer and bytesReturned are left untouched.
bool SimDevices::DeviceIoControl(DeviceHandle handle, std::uint32_t code, const void* in, std::uint32_t inSize,
                                 void* out, std::uint32_t outSize, std::uint32_t* bytesReturned) {
    SimControlCall call;
    call.code = code;
    call.outSize = outSize;
    if (in != nullptr && inSize != 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(in);
        call.input.assign(bytes, bytes + inSize);
    }
    SimControlAnswer answer;
    SimControlHandler handler;
    std::string path;
    {
        std::lock_guard lock(mutex_);
        Instance* instance = FindInstance(handle);
        if (instance == nullptr) {
            kernel_.Record("Devices.DeviceIoControl ? " + CodeText(code));
            t_lastError = kErrorInvalidHandle;
            return false;
        }
        path = instance->path;
        kernel_.Record("Devices.DeviceIoControl " + path + " " + CodeText(code));
        if (instance->dead) {
            t_lastError = kErrorDeviceNotConnected;
            return false;
        }
        Device& device = DeviceAt(path);
        // Copied so that it can run after the lock is released, even if SetControlHandler replaces
        // it meanwhile. When a handler is set, the fixed answers are not consulted.
        handler = device.handler;
        auto it = device.answers.find(code);
        if (!handler) {
            if (it != device.answers.end()) {
                answer = it->second;
            } else {
                answer.succeed = false;
                answer.error = kErrorNotSupported;
            }
        }
        // Lets CloseDevice notice a control in progress while mutex_ is free.
        ++instance->controlsRunning;
    }
    // Unlocked, so the handler may call back into this object, for example to deliver data or
    // close the device.
    if (handler) {
        answer = handler(call);
    }
    std::lock_guard lock(mutex_);
    // Looked up afresh because a close during the handler destroys the instance the earlier
    // pointer referred to.
    if (Instance* instance = FindInstance(handle)) {
        --instance->controlsRunning;
    } else {
        answer = SimControlAnswer{};  // closed meanwhile: the control ends with the handle
        answer.error = kErrorOperationAborted;
    }
    call.succeeded = answer.succeed;
    // Logged on completion, so overlapping controls appear in the order they finish. Calls refused
    // for an unknown or dead handle are not logged here.
    DeviceAt(path).controls.push_back(call);
    if (!answer.succeed) {
        t_lastError = answer.error;
        return false;
    }
    // Only the copy is limited by outSize; the count reported to the caller is the scripted
    // bytesReturned, which may differ from the bytes copied.
    const std::size_t copied = std::min<std::size_t>(outSize, answer.output.size());
    if (out != nullptr && copied != 0) {
        std::memcpy(out, answer.output.data(), copied);
    }
    if (bytesReturned != nullptr) {
        *bytesReturned = answer.bytesReturned;
    }
    t_lastError = kErrorSuccess;
    return true;
}

std::uint32_t SimDevices::GetLastError() { return t_lastError; }

void SimDevices::AddDevice(const std::string& path) {
    std::lock_guard lock(mutex_);
    DeviceAt(path).present = true;
    // Needs both the switch and a registered routine. The notice is queued even if the device was
    // already present.
    if (arrivalNotices_ && arrivalRoutine_ != nullptr) {
        kernel_.QueueApc(arrivalThread_,
                         [routine = arrivalRoutine_, context = arrivalContext_]() { routine(context); });
    }
}

// Holds one registration: a later call replaces the routine, context and thread. The routine runs
// on the thread that registered it.
bool SimDevices::NotifyArrivals(ArrivalRoutine routine, void* context) {
    kernel_.Record("Devices.NotifyArrivals");
    std::lock_guard lock(mutex_);
    if (!arrivalNotices_) {
        return false;
    }
    arrivalRoutine_ = routine;
    arrivalContext_ = context;
    arrivalThread_ = kernel_.CurrentThreadId();
    return true;
}

void SimDevices::GiveArrivalNotices(bool give) {
    std::lock_guard lock(mutex_);
    // The registered routine is kept when notices are switched off, so switching them on again
    // resumes them.
    arrivalNotices_ = give;
}

void SimDevices::FailOpens(const std::string& path, std::uint32_t error) {
    std::lock_guard lock(mutex_);
    // Checked only by CreateFile, so a handle that is already open keeps working.
    DeviceAt(path).openError = error;
}

void SimDevices::RemoveDevice(const std::string& path) {
    std::lock_guard lock(mutex_);
    Device& device = DeviceAt(path);
    Kill(device, kErrorDeviceNotConnected);
    device.present = false;
}

void SimDevices::RestoreDevice(const std::string& path) { AddDevice(path); }

void SimDevices::UnplugDevice(const std::string& path) {
    std::lock_guard lock(mutex_);
    // present stays true, which is what lets the path be opened again at once.
    Kill(DeviceAt(path), kErrorDeviceNotConnected);
}

void SimDevices::Deliver(const std::string& path, const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    Device& device = DeviceAt(path);
    // Bytes queued while nothing is open wait for the first read after the next open, unless a
    // removal or unplug clears them first.
    device.inbound.push_back(bytes);
    if (Instance* instance = LiveInstance(path)) {
        CompleteReads(*instance, device);
    }
}

void SimDevices::FailRead(const std::string& path, std::uint32_t error) {
    std::lock_guard lock(mutex_);
    Device& device = DeviceAt(path);
    device.readFailures.push_back(error);
    if (Instance* instance = LiveInstance(path)) {
        CompleteReads(*instance, device);
    }
}

void SimDevices::HoldWrites(const std::string& path, bool hold) {
    std::lock_guard lock(mutex_);
    DeviceAt(path).holdWrites = hold;
}

bool SimDevices::CompleteWrite(const std::string& path, std::uint32_t error) {
    std::lock_guard lock(mutex_);
    Instance* instance = LiveInstance(path);
    // False tells the test that no write was waiting, also when a removal or unplug has already
    // failed the held ones.
    if (instance == nullptr || instance->writes.empty()) {
        return false;
    }
    PendingIo io = instance->writes.front();
    instance->writes.pop_front();
    // A write completes whole or not at all: 8 bytes with error 0 report 8, with any other error
    // 0.
    std::uint32_t transferred = error == 0 ? io.size : 0;
    kernel_.QueueApc(io.thread, [io, error, transferred]() { io.routine(error, transferred, io.overlapped); });
    return true;
}

void SimDevices::FailWriteStarts(const std::string& path, std::uint32_t error) {
    std::lock_guard lock(mutex_);
    DeviceAt(path).writeStartError = error;
}

void SimDevices::FailReadStarts(const std::string& path, std::uint32_t error) {
    std::lock_guard lock(mutex_);
    DeviceAt(path).readStartError = error;
}

void SimDevices::SetControlAnswer(const std::string& path, std::uint32_t code, const SimControlAnswer& answer) {
    std::lock_guard lock(mutex_);
    DeviceAt(path).answers[code] = answer;
}

void SimDevices::AnswerTimedOutControl(const std::string& path) {
    std::lock_guard lock(mutex_);
    DeviceAt(path).lateAnswer = true;
}

bool SimDevices::ControlAnswered(DeviceHandle handle) {
    std::lock_guard lock(mutex_);
    Instance* instance = FindInstance(handle);
    kernel_.Record("Devices.ControlAnswered " + (instance != nullptr ? instance->path : std::string("?")));
    if (instance == nullptr) {
        return false;
    }
    Device& device = DeviceAt(instance->path);
    const bool answered = device.lateAnswer;
    // Reading clears the flag, so a second call returns false until AnswerTimedOutControl is
    // called again.
    device.lateAnswer = false;
    return answered;
}

void SimDevices::SetControlHandler(const std::string& path, SimControlHandler handler) {
    std::lock_guard lock(mutex_);
    DeviceAt(path).handler = std::move(handler);
}

std::vector<Bytes> SimDevices::Written(const std::string& path) const {
    std::lock_guard lock(mutex_);
    // Views use FindDevice rather than DeviceAt, so asking about an unknown path adds no entry.
    const Device* device = FindDevice(path);
    return device ? device->written : std::vector<Bytes>{};
}

std::vector<SimControlCall> SimDevices::Controls(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const Device* device = FindDevice(path);
    return device ? device->controls : std::vector<SimControlCall>{};
}

bool SimDevices::IsOpen(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const Device* device = FindDevice(path);
    return device != nullptr && device->liveHandle != 0;
}

int SimDevices::OpenCount(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const Device* device = FindDevice(path);
    return device ? device->opens : 0;
}

std::size_t SimDevices::OutstandingReads(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const Device* device = FindDevice(path);
    if (device == nullptr || device->liveHandle == 0) {
        return 0;
    }
    // The lookup cannot throw: a nonzero liveHandle has an instance, because CloseDevice and Kill
    // reset it.
    return instances_.at(device->liveHandle).reads.size();
}

std::size_t SimDevices::OutstandingWrites(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const Device* device = FindDevice(path);
    if (device == nullptr || device->liveHandle == 0) {
        return 0;
    }
    return instances_.at(device->liveHandle).writes.size();
}

std::size_t SimDevices::MaxOutstandingReads(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const Device* device = FindDevice(path);
    // A peak over the device's whole life; closing and reopening does not reset it.
    return device ? device->maxReads : 0;
}

std::size_t SimDevices::MaxOutstandingWrites(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const Device* device = FindDevice(path);
    return device ? device->maxWrites : 0;
}

std::size_t SimDevices::CloseDuringControl() const {
    std::lock_guard lock(mutex_);
    return closeDuringControl_;
}

}  // namespace zel::sim
