// Sim input: a recording sink with the desktop rules of the real system. The
// thread starts on a desktop of its own; OpenInputDesktop hands out handles to
// the interactive input desktop; SendInput records each record together with
// whether the sending thread was switched to that desktop. Every call goes
// into the kernel's call log ("Input.SendInput key vk=0x41 ...").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/Input.h"
#include "platform/sim/SimKernel.h"

namespace zel::sim {

class SimInput final : public IInput {
public:
    explicit SimInput(SimKernel& kernel);

    DesktopHandle OpenInputDesktop(std::uint32_t flags, bool inherit, std::uint32_t access) override;
    bool CloseDesktop(DesktopHandle desktop) override;
    DesktopHandle GetThreadDesktop(ThreadId thread) override;
    bool SetThreadDesktop(DesktopHandle desktop) override;
    std::uint32_t SendInput(std::uint32_t count, const InputRecord* records) override;

    struct Delivery {
        InputRecord record;
        ThreadId thread = 0;
        bool onInputDesktop = false;  // the sender was switched to the input desktop
    };

    // Every record delivered, in delivery order.
    std::vector<InputRecord> Sent() const;
    // The same as record lines ("key vk=0x41 scan=0x001e flags=0x0000").
    std::vector<std::string> Lines() const;
    std::vector<Delivery> Deliveries() const;
    std::size_t SentCount() const;
    void ClearSent();
    // Blocks, for at most `limit` of real time, until `count` records have
    // been delivered; true when they were.
    bool WaitForSent(std::size_t count, std::chrono::milliseconds limit) const;

    // The SendInput that brings the records delivered to `count` holds its
    // thread there (real time, at most 10 s) until ReleaseHold: a test can
    // act while the sender is busy with input. 0 holds nothing.
    void HoldAtCount(std::size_t count);
    void ReleaseHold();

    // OpenInputDesktop returns NULL (no access to the input desktop).
    void FailOpenInputDesktop(bool fail);
    // SendInput inserts nothing and returns 0 (input blocked).
    void FailSendInput(bool fail);
    // Input-desktop handles opened and not yet closed.
    std::size_t OpenDesktops() const;
    // The handle of the desktop threads start on.
    DesktopHandle OwnDesktop() const { return ownDesktop_; }

private:
    bool OnInputDesktop(ThreadId thread) const;  // caller holds mutex_

    SimKernel& kernel_;
    const DesktopHandle ownDesktop_;
    mutable std::mutex mutex_;
    mutable std::condition_variable delivered_;
    std::set<std::uintptr_t> openInput_;         // open handles to the input desktop
    std::map<ThreadId, DesktopHandle> current_;  // threads switched away from their own desktop
    std::vector<Delivery> deliveries_;
    bool failOpen_ = false;
    bool failSend_ = false;
    std::size_t holdAt_ = 0;
    mutable std::condition_variable released_;
};

}  // namespace zel::sim
