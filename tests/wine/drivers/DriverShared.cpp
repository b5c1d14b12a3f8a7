// The dispatch of the test drivers: opens, reads kept pending until a frame
// is injected, writes recorded, controls answered, held or failed by rule,
// and removal. IRPs are completed only after the lock is released.
#include "tests/wine/drivers/Driver.h"

#include "link/PendantDevices.h"

namespace zel::pendanttest {

namespace {

// Plays the pendant devices in memory: each request is finished at once, or kept on a list of its
// device until a frame, a rule change, a removal or a cancel ends it. One PendantState per device
// object holds those lists, the frame queue and the control rules, while one event ring records
// what was done to all of them. The dispatch routines work for the program that opened the device,
// and the functions after the unnamed namespace change the same state for the tests. Both sides
// take the one lock, collect finished IRPs in a Completions, and let its destructor complete them
// after the unlock.
constexpr std::uint32_t kQueueSlots = 32;
constexpr std::uint32_t kRuleSlots = 8;
constexpr std::uint32_t kEventSlots = 256;
// The control device comes right after the pendant devices, so an index below kPendantDeviceCount
// is a pendant and this one is not. The order of kKinds must match the device numbers.
constexpr std::uint32_t kTestIndex = kPendantDeviceCount;
constexpr std::uint32_t kDeviceObjects = kPendantDeviceCount + 1;

const DeviceKind* const kKinds[kDeviceObjects] = {&kCanKind, &kNuvKind, &kFilterKind, &kTestKind};

struct PendantState {
    PDEVICE_OBJECT object;
    bool present;
    std::uint32_t openFiles;
    LIST_ENTRY reads;  // pending reads, oldest first
    std::uint32_t readCount;
    LIST_ENTRY held;  // controls kept pending by a hold rule
    std::uint32_t heldCount;
    // A ring: the oldest frame is at queueHead and the next free slot is (queueHead + queueCount)
    // % kQueueSlots. With head 30 and count 3 the used slots are 30, 31 and 0, and the next frame
    // goes to slot 1.
    InjectRequest queue[kQueueSlots];  // frames waiting for a read
    std::uint32_t queueHead;
    std::uint32_t queueCount;
    ControlRule rules[kRuleSlots];
    std::uint32_t ruleCount;
};

PendantState g_devices[kDeviceObjects];
DriverEvent g_events[kEventSlots];
std::uint32_t g_eventHead;
std::uint32_t g_eventCount;

// DriverEntry stores the index in the device extension when it creates the object, and every
// dispatch and cancel routine finds its state through it.
std::uint32_t IndexOf(PDEVICE_OBJECT object) { return *static_cast<std::uint32_t*>(object->DeviceExtension); }

void CopyBytes(void* to, const void* from, std::size_t size) {
    auto* out = static_cast<std::uint8_t*>(to);
    const auto* in = static_cast<const std::uint8_t*>(from);
    for (std::size_t i = 0; i < size; ++i) out[i] = in[i];
}

// IRPs finished under the lock, completed once it is released.
class Completions {
public:
    Completions() { InitializeListHead(&list_); }
    // A Completions must be declared before the DriverLock in the same scope: locals are destroyed
    // in reverse order, so the lock is released first. Completing an IRP can run other code that
    // sends a new request here, which would then wait for a lock its own thread holds.
    ~Completions() {
        while (!IsListEmpty(&list_)) {
            PLIST_ENTRY entry = RemoveHeadList(&list_);
            IoCompleteRequest(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry), IO_NO_INCREMENT);
        }
    }
    Completions(const Completions&) = delete;
    Completions& operator=(const Completions&) = delete;
    void Add(PIRP irp, NTSTATUS status, ULONG_PTR information) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        // The list entry inside the IRP is used again here, so the IRP must already be off its
        // pending list, or never have been on one.
        InsertTailList(&list_, &irp->Tail.Overlay.ListEntry);
    }

private:
    LIST_ENTRY list_;
};

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void* IrpBuffer(PIRP irp) {
    if (irp->MdlAddress != nullptr) return MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
    if (irp->AssociatedIrp.SystemBuffer != nullptr) return irp->AssociatedIrp.SystemBuffer;
    return irp->UserBuffer;
}

// Takes an IRP off its list, unless its cancel routine has already run.
bool Unlink(PIRP irp) {
    // Whoever gets the non-null routine back owns the IRP. A null result means a cancel has
    // claimed it, and its cancel routine will unlink and complete it, so the caller must leave the
    // entry and the counts alone.
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) return false;
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    return true;
}

// With the lock held: hands `frame` to the oldest pending read whose cancel
// routine has not been taken; false when there is none.
bool DeliverToRead(PendantState& device, const InjectRequest& frame, Completions& done) {
    for (PLIST_ENTRY entry = device.reads.Flink; entry != &device.reads; entry = entry->Flink) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (!Unlink(irp)) continue;  // being cancelled: its routine ends it
        --device.readCount;
        const ULONG room = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
        // The shorter of frame and read buffer counts: a frame of 14 bytes into a read of 8 gives
        // 8 bytes, and the rest is dropped. A frame of 5 bytes into a read of 14 completes with 5,
        // a short read.
        const std::uint32_t size = frame.length < room ? frame.length : room;
        CopyBytes(IrpBuffer(irp), &frame.frame, size);
        done.Add(irp, STATUS_SUCCESS, size);
        return true;
    }
    return false;
}

// With the lock held: every read and held control of `device` (or of one
// file object of it) finished with `status`.
void FailPending(PendantState& device, PFILE_OBJECT file, NTSTATUS status, Completions& done) {
    LIST_ENTRY* const lists[] = {&device.reads, &device.held};
    for (LIST_ENTRY* list : lists) {
        PLIST_ENTRY entry = list->Flink;
        while (entry != list) {
            PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
            // The next entry is fetched first, because Unlink and Add move this IRP to the
            // completion list and overwrite its links.
            entry = entry->Flink;
            if (file != nullptr && IoGetCurrentIrpStackLocation(irp)->FileObject != file) continue;
            if (!Unlink(irp)) continue;
            --(list == &device.reads ? device.readCount : device.heldCount);
            done.Add(irp, status, 0);
        }
    }
}

// The I/O manager calls this with the cancel lock held, so the list, count and event are changed
// without a DriverLock. The routine must release the lock itself, at the IRQL saved in the IRP,
// and only then complete the IRP.
void NTAPI OnCancelRead(PDEVICE_OBJECT object, PIRP irp) {
    const std::uint32_t index = IndexOf(object);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    --g_devices[index].readCount;
    RecordEvent(kEventReadCancelled, index, 0, 0);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED, 0);
}

void NTAPI OnCancelControl(PDEVICE_OBJECT object, PIRP irp) {
    const std::uint32_t index = IndexOf(object);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    --g_devices[index].heldCount;
    RecordEvent(kEventControlCancelled, index,
                IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode, 0);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED, 0);
}

// With the lock held: keeps `irp` pending on `list` with `routine`; false when
// it was cancelled already.
bool KeepPending(PIRP irp, LIST_ENTRY& list, PDRIVER_CANCEL routine) {
    (void)IoSetCancelRoutine(irp, routine);
    // A cancel that came before the routine was set found nothing to call, so it has to be noticed
    // here. If the routine can be taken back, the IRP is still the caller's to finish. If not, a
    // cancel routine is due to run and will unlink the IRP, so it must go on the list.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) return false;
    IoMarkIrpPending(irp);
    InsertTailList(&list, &irp->Tail.Overlay.ListEntry);
    return true;
}

ControlMode ModeOf(const PendantState& device, std::uint32_t code) {
    for (std::uint32_t i = 0; i < device.ruleCount; ++i) {
        if (device.rules[i].code == code) return static_cast<ControlMode>(device.rules[i].mode);
    }
    // A code without a rule gets the device's own answer.
    return kControlAnswer;
}

// With the lock held: the device's own answer to one control.
NTSTATUS Answer(std::uint32_t index, PIRP irp, ULONG_PTR& returned) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ControlCall call{stack->Parameters.DeviceIoControl.IoControlCode, irp->AssociatedIrp.SystemBuffer,
                     stack->Parameters.DeviceIoControl.InputBufferLength,
                     stack->Parameters.DeviceIoControl.OutputBufferLength, 0};
    const ControlHandler handler = kKinds[index]->control;
    const NTSTATUS status = handler != nullptr ? handler(call) : STATUS_INVALID_DEVICE_REQUEST;
    // A failed control reports no bytes, whatever the handler left in the call.
    returned = NT_SUCCESS(status) ? call.returned : 0;
    return status;
}

NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT object, PIRP irp) {
    const std::uint32_t index = IndexOf(object);
    NTSTATUS status = STATUS_SUCCESS;
    // Opens of the control device are neither counted nor recorded, so the tool that drives the
    // tests leaves no trace among the events.
    if (index != kTestIndex) {
        DriverLock lock;
        PendantState& device = g_devices[index];
        if (device.present) {
            ++device.openFiles;
            RecordEvent(kEventOpen, index, 0, 0);
        } else {
            status = STATUS_NO_SUCH_DEVICE;
        }
    }
    return Complete(irp, status, 0);
}

// The last handle of a file object is closed: what is still pending on it
// ends here, as the I/O manager expects of a driver. Wine's driver host sends
// no cleanup request, only the close, so whichever comes first does this.
void EndFile(std::uint32_t index, PFILE_OBJECT file) {
    // The address of the device's state in FsContext2 marks a file object that has already ended.
    // Cleanup and close both come here, and without the mark one handle would lower openFiles
    // twice and record two close events.
    if (index == kTestIndex || file == nullptr || file->FsContext2 == &g_devices[index]) return;
    file->FsContext2 = &g_devices[index];  // ended
    Completions done;
    DriverLock lock;
    PendantState& device = g_devices[index];
    std::uint32_t pending = 0;
    // The count is taken before FailPending empties the list, so the close event tells how many
    // reads the program left behind.
    for (PLIST_ENTRY entry = device.reads.Flink; entry != &device.reads; entry = entry->Flink) {
        if (IoGetCurrentIrpStackLocation(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry))->FileObject == file) {
            ++pending;
        }
    }
    if (device.openFiles > 0) --device.openFiles;
    RecordEvent(kEventClose, index, pending, 0);
    FailPending(device, file, STATUS_CANCELLED, done);
}

NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT object, PIRP irp) {
    EndFile(IndexOf(object), IoGetCurrentIrpStackLocation(irp)->FileObject);
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT object, PIRP irp) {
    EndFile(IndexOf(object), IoGetCurrentIrpStackLocation(irp)->FileObject);
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI DispatchRead(PDEVICE_OBJECT object, PIRP irp) {
    const std::uint32_t index = IndexOf(object);
    Completions done;
    DriverLock lock;
    PendantState& device = g_devices[index];
    NTSTATUS status = STATUS_PENDING;
    if (index == kTestIndex || !kKinds[index]->carriesFrames) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (!device.present) {
        status = STATUS_DEVICE_REMOVED;
    } else if (!KeepPending(irp, device.reads, OnCancelRead)) {
        status = STATUS_CANCELLED;
    } else {
        ++device.readCount;
        RecordEvent(kEventReadStarted, index, device.readCount, 0);
        // The read is queued first and then served from the list, so an older read still waiting
        // would get the frame before it. The frame leaves the queue only when a read took it.
        if (device.queueCount > 0 && DeliverToRead(device, device.queue[device.queueHead], done)) {
            device.queueHead = (device.queueHead + 1) % kQueueSlots;
            --device.queueCount;
        }
        // The IRP is already marked pending, so STATUS_PENDING is the right result even when a
        // queued frame has just finished it.
        return STATUS_PENDING;
    }
    done.Add(irp, status, 0);
    return status;
}

NTSTATUS NTAPI DispatchWrite(PDEVICE_OBJECT object, PIRP irp) {
    const std::uint32_t index = IndexOf(object);
    const ULONG size = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    NTSTATUS status = STATUS_SUCCESS;
    {
        DriverLock lock;
        if (index == kTestIndex || !kKinds[index]->carriesFrames) {
            status = STATUS_INVALID_DEVICE_REQUEST;
        } else if (!g_devices[index].present) {
            status = STATUS_DEVICE_REMOVED;
        } else {
            // The event gives the full size of the write but keeps at most one frame of its bytes.
            // A write of 20 bytes is recorded as 20 with the first 14, and the caller is told that
            // all 20 were written.
            const std::uint32_t kept = size < kPendantFrameSize ? size : kPendantFrameSize;
            RecordEvent(kEventWritten, index, size, 0, IrpBuffer(irp), kept);
        }
    }
    return Complete(irp, status, NT_SUCCESS(status) ? size : 0);
}

NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT object, PIRP irp) {
    const std::uint32_t index = IndexOf(object);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // The control device is answered before the lock is taken, because the operations behind
    // TestControl take it themselves and a spin lock cannot be taken twice by one thread.
    if (index == kTestIndex) {
        ControlCall call{stack->Parameters.DeviceIoControl.IoControlCode, irp->AssociatedIrp.SystemBuffer,
                         stack->Parameters.DeviceIoControl.InputBufferLength,
                         stack->Parameters.DeviceIoControl.OutputBufferLength, 0};
        const NTSTATUS status = TestControl(call);
        return Complete(irp, status, NT_SUCCESS(status) ? call.returned : 0);
    }
    Completions done;
    DriverLock lock;
    PendantState& device = g_devices[index];
    const std::uint32_t code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ControlMode mode = ModeOf(device, code);
    // Recorded before the checks below, so the tests also see controls sent to a removed device
    // and those a rule holds or fails.
    RecordEvent(kEventControl, index, code, mode);
    // This status stands when no branch below changes it, which is the case for kControlFail.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG_PTR returned = 0;
    if (!device.present) {
        status = STATUS_DEVICE_REMOVED;
    } else if (mode == kControlHold) {
        if (KeepPending(irp, device.held, OnCancelControl)) {
            ++device.heldCount;
            return STATUS_PENDING;
        }
        status = STATUS_CANCELLED;
    } else if (mode == kControlAnswer) {
        status = Answer(index, irp, returned);
    }
    done.Add(irp, status, returned);
    return status;
}

// With the lock held: the device's rule for `code` set to `mode`.
NTSTATUS PutRule(PendantState& device, std::uint32_t code, std::uint32_t mode) {
    for (std::uint32_t i = 0; i < device.ruleCount; ++i) {
        if (device.rules[i].code == code) {
            device.rules[i].mode = mode;
            return STATUS_SUCCESS;
        }
    }
    // A new mode for a known code reuses its slot, so only a ninth different code on one device is
    // refused.
    if (device.ruleCount == kRuleSlots) return STATUS_INSUFFICIENT_RESOURCES;
    device.rules[device.ruleCount++] = ControlRule{0, code, mode};
    return STATUS_SUCCESS;
}

void NTAPI Unload(PDRIVER_OBJECT) {
    for (std::uint32_t i = 0; i < kDeviceObjects; ++i) {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, kKinds[i]->linkName);
        // A removed device has already lost its link. This also serves a DriverEntry that stopped
        // halfway, where present is set only for devices whose link was made.
        if (g_devices[i].present) IoDeleteSymbolicLink(&link);
        if (g_devices[i].object != nullptr) IoDeleteDevice(g_devices[i].object);
    }
}

bool IsPendant(std::uint32_t device) { return device < kPendantDeviceCount; }

}  // namespace

TestAnswers g_answers;

void RecordEvent(EventKind kind, std::uint32_t device, std::uint32_t first, std::uint32_t second, const void* bytes,
                 std::uint32_t size) {
    if (g_eventCount == kEventSlots) {  // the oldest gives way
        g_eventHead = (g_eventHead + 1) % kEventSlots;
        --g_eventCount;
    }
    // The slot after the newest event is taken and the count raised in one step. Room is certain,
    // as a full ring has just given up its oldest event.
    DriverEvent& event = g_events[(g_eventHead + g_eventCount++) % kEventSlots];
    event = DriverEvent{kind, device, first, second, {}, {}};
    if (bytes != nullptr) CopyBytes(&event.frame, bytes, size);
}

NTSTATUS InjectFrame(const InjectRequest& request) {
    if (request.length == 0 || request.length > kPendantFrameSize) return STATUS_INVALID_PARAMETER;
    Completions done;
    DriverLock lock;
    std::uint32_t target = request.device;
    // The choice is made under the lock, so the CAN device cannot be removed between this test and
    // the delivery.
    if (target == kAnyPendant) target = g_devices[kCanDevice].present ? kCanDevice : kNuvDevice;
    if (!IsPendant(target) || !kKinds[target]->carriesFrames) return STATUS_INVALID_PARAMETER;
    PendantState& device = g_devices[target];
    if (!device.present) return STATUS_NO_SUCH_DEVICE;
    // Frames already waiting go first.
    if (device.queueCount == 0 && DeliverToRead(device, request, done)) return STATUS_SUCCESS;
    // A full queue refuses the new frame and keeps the waiting ones, unlike the event ring, which
    // drops its oldest.
    if (device.queueCount == kQueueSlots) return STATUS_INSUFFICIENT_RESOURCES;
    device.queue[(device.queueHead + device.queueCount++) % kQueueSlots] = request;
    return STATUS_SUCCESS;
}

std::uint32_t TakeEvents(DriverEvent* out, std::uint32_t room) {
    DriverLock lock;
    std::uint32_t taken = 0;
    // Events handed out are gone from the ring. With 25 waiting and room for 10, three calls
    // return 10, 10 and 5, oldest first.
    while (taken < room && g_eventCount > 0) {
        out[taken++] = g_events[g_eventHead];
        g_eventHead = (g_eventHead + 1) % kEventSlots;
        --g_eventCount;
    }
    return taken;
}

NTSTATUS SetControlRule(const ControlRule& rule) {
    if (!IsPendant(rule.device) || rule.mode > kControlFail) return STATUS_INVALID_PARAMETER;
    Completions done;
    DriverLock lock;
    PendantState& device = g_devices[rule.device];
    const NTSTATUS status = PutRule(device, rule.code, rule.mode);
    // A hold rule only affects later requests, and those already held stay held. If the rule could
    // not be stored, nothing held is released either.
    if (!NT_SUCCESS(status) || rule.mode == kControlHold) return status;
    // Held requests of that code get the answer the rule now gives.
    PLIST_ENTRY entry = device.held.Flink;
    while (entry != &device.held) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        entry = entry->Flink;
        if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode != rule.code) continue;
        if (!Unlink(irp)) continue;
        --device.heldCount;
        ULONG_PTR returned = 0;
        const NTSTATUS answer = rule.mode == kControlAnswer ? Answer(rule.device, irp, returned) : STATUS_UNSUCCESSFUL;
        done.Add(irp, answer, returned);
    }
    return STATUS_SUCCESS;
}

NTSTATUS UnplugDevice(std::uint32_t index) {
    if (!IsPendant(index)) return STATUS_INVALID_PARAMETER;
    Completions done;
    DriverLock lock;
    PendantState& device = g_devices[index];
    if (!device.present) return STATUS_NO_SUCH_DEVICE;
    // A driver reset: what is pending fails, the device stays.
    FailPending(device, nullptr, STATUS_DEVICE_NOT_CONNECTED, done);
    return STATUS_SUCCESS;
}

NTSTATUS RemoveDevice(std::uint32_t index) {
    if (!IsPendant(index)) return STATUS_INVALID_PARAMETER;
    {
        Completions done;
        DriverLock lock;
        PendantState& device = g_devices[index];
        if (!device.present) return STATUS_NO_SUCH_DEVICE;
        // Cleared under the same lock that empties the lists, so no read or control can become
        // pending after FailPending has passed. Frames still queued are dropped and will not
        // appear after a restore.
        device.present = false;
        device.queueCount = 0;
        FailPending(device, nullptr, STATUS_DEVICE_REMOVED, done);
    }
    // The link is deleted outside the block because the lock raises the IRQL to DISPATCH_LEVEL,
    // while the symbolic link calls need PASSIVE_LEVEL.
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kKinds[index]->linkName);
    IoDeleteSymbolicLink(&link);
    return STATUS_SUCCESS;
}

NTSTATUS RestoreDevice(std::uint32_t index) {
    if (!IsPendant(index)) return STATUS_INVALID_PARAMETER;
    {
        DriverLock lock;
        if (g_devices[index].present) return STATUS_OBJECT_NAME_EXISTS;
    }
    UNICODE_STRING link;
    UNICODE_STRING name;
    RtlInitUnicodeString(&link, kKinds[index]->linkName);
    RtlInitUnicodeString(&name, kKinds[index]->deviceName);
    const NTSTATUS status = IoCreateSymbolicLink(&link, &name);
    if (NT_SUCCESS(status)) {
        DriverLock lock;
        g_devices[index].present = true;
    }
    return status;
}

void QueryDevices(DeviceStatus (&out)[kPendantDeviceCount]) {
    // One lock covers the whole table, so the figures of all devices belong to the same moment.
    DriverLock lock;
    for (std::uint32_t i = 0; i < kPendantDeviceCount; ++i) {
        const PendantState& device = g_devices[i];
        out[i] = DeviceStatus{device.present, device.openFiles, device.readCount, device.heldCount, device.queueCount};
    }
}

}  // namespace zel::pendanttest

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    using namespace zel::pendanttest;
    // Until the tests set something else, the probe succeeds with the minimum value and reports
    // all 4 bytes of it.
    g_answers.probe = ProbeAnswer{zel::kNuvProbeMinimum, 4, 0};
    for (std::uint32_t i = 0; i < kDeviceObjects; ++i) {
        PendantState& device = g_devices[i];
        InitializeListHead(&device.reads);
        InitializeListHead(&device.held);
        UNICODE_STRING name;
        UNICODE_STRING link;
        RtlInitUnicodeString(&name, kKinds[i]->deviceName);
        RtlInitUnicodeString(&link, kKinds[i]->linkName);
        NTSTATUS status =
            IoCreateDevice(driver, sizeof(std::uint32_t), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device.object);
        if (NT_SUCCESS(status)) {
            *static_cast<std::uint32_t*>(device.object->DeviceExtension) = i;
            // Reads and writes then arrive with a system buffer, which IrpBuffer can use whichever
            // process is current. That matters because a read is often filled in while the
            // injecting program is calling.
            device.object->Flags |= DO_BUFFERED_IO;
            device.object->Flags &= ~DO_DEVICE_INITIALIZING;
            status = IoCreateSymbolicLink(&link, &name);
        }
        if (!NT_SUCCESS(status)) {
            // Unload removes the devices and links made so far, since a driver whose DriverEntry
            // fails is not asked to unload.
            Unload(driver);
            return status;
        }
        device.present = true;
    }
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
