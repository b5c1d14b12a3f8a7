/*
 * Stores input that is sent instead of injecting it, so a test can inspect it and choose failures.
 * A handle must be opened before a thread can switch to it, and a send counts as reaching the
 * input desktop only while that handle stays open; openInput_ and current_ carry this from call to
 * call. One mutex guards the state, with one condition variable for tests waiting on deliveries
 * and another for a held sender. Desktop and send calls write their log line after giving up the
 * mutex.
 */
#include "platform/sim/SimInput.h"

#include <cstdio>

#include "platform/InputRecordText.h"
#include "platform/sim/SimText.h"

namespace zel::sim {

SimInput::SimInput(SimKernel& kernel) : kernel_(kernel), ownDesktop_(kernel.NewHandleValue()) {}

DesktopHandle SimInput::OpenInputDesktop(std::uint32_t flags, bool inherit, std::uint32_t access) {
    DesktopHandle desktop;
    {
        std::lock_guard lock(mutex_);
        if (!failOpen_) {
            // Takes the kernel lock inside mutex_, so code holding the kernel lock, such as a
            // WaitUntil condition, must not call into this class.
            desktop = DesktopHandle(kernel_.NewHandleValue());
            openInput_.insert(desktop.value);
        }
    }
    kernel_.Record("Input.OpenInputDesktop " + Hex(flags) + " " + (inherit ? "1" : "0") + " " + Hex(access) + " -> " +
                   Hex(desktop.value));
    return desktop;
}

bool SimInput::CloseDesktop(DesktopHandle desktop) {
    bool ok;
    {
        std::lock_guard lock(mutex_);
        // Fails for a second close and for the own desktop, which is not in the set.
        ok = openInput_.erase(desktop.value) == 1;
    }
    kernel_.Record("Input.CloseDesktop " + Hex(desktop.value) + (ok ? "" : " failed"));
    return ok;
}

DesktopHandle SimInput::GetThreadDesktop(ThreadId thread) {
    DesktopHandle desktop = ownDesktop_;
    {
        std::lock_guard lock(mutex_);
        auto found = current_.find(thread);
        if (found != current_.end()) desktop = found->second;
    }
    kernel_.Record("Input.GetThreadDesktop " + std::to_string(thread) + " -> " + Hex(desktop.value));
    return desktop;
}

bool SimInput::SetThreadDesktop(DesktopHandle desktop) {
    const ThreadId thread = kernel_.CurrentThreadId();
    bool ok = false;
    {
        std::lock_guard lock(mutex_);
        if (desktop == ownDesktop_) {
            // Being on the own desktop is stored as having no entry, which is also how a thread
            // starts.
            current_.erase(thread);
            ok = true;
        } else if (openInput_.count(desktop.value) != 0) {
            current_[thread] = desktop;
            ok = true;
        }
    }
    kernel_.Record("Input.SetThreadDesktop " + Hex(desktop.value) + (ok ? "" : " failed"));
    return ok;
}

bool SimInput::OnInputDesktop(ThreadId thread) const {
    auto found = current_.find(thread);
    // current_ may still name a handle closed since the switch, so the handle must be open as
    // well.
    return found != current_.end() && openInput_.count(found->second.value) != 0;
}

std::uint32_t SimInput::SendInput(std::uint32_t count, const InputRecord* records) {
    const ThreadId thread = kernel_.CurrentThreadId();
    std::string call = "Input.SendInput " + std::to_string(count);
    for (std::uint32_t i = 0; i < count; ++i) call += " " + FormatInputRecord(records[i]);
    bool blocked;
    {
        std::lock_guard lock(mutex_);
        blocked = failSend_;
        if (!blocked) {
            // Judged once under the lock, so the records of one call share the same answer.
            const bool onInput = OnInputDesktop(thread);
            for (std::uint32_t i = 0; i < count; ++i) deliveries_.push_back({records[i], thread, onInput});
        }
    }
    delivered_.notify_all();
    {
        std::unique_lock lock(mutex_);
        // With a hold at 3 and 2 records stored, a call adding 2 more makes 4 and is held.
        if (holdAt_ != 0 && deliveries_.size() >= holdAt_) {
            released_.wait_for(lock, std::chrono::seconds(10), [this] { return holdAt_ == 0; });
        }
    }
    // Logged after any hold, so a held call shows in the deliveries before it shows in the log.
    kernel_.Record(call + (blocked ? " failed" : ""));
    return blocked ? 0 : count;
}

void SimInput::HoldAtCount(std::size_t count) {
    std::lock_guard lock(mutex_);
    holdAt_ = count;
}

void SimInput::ReleaseHold() {
    {
        std::lock_guard lock(mutex_);
        holdAt_ = 0;
    }
    released_.notify_all();
}

std::vector<InputRecord> SimInput::Sent() const {
    std::lock_guard lock(mutex_);
    std::vector<InputRecord> sent;
    for (const Delivery& d : deliveries_) sent.push_back(d.record);
    return sent;
}

std::vector<std::string> SimInput::Lines() const {
    std::vector<std::string> lines;
    // Sent() locks mutex_ itself, so it must not be held here.
    for (const InputRecord& record : Sent()) lines.push_back(FormatInputRecord(record));
    return lines;
}

std::vector<SimInput::Delivery> SimInput::Deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
}

std::size_t SimInput::SentCount() const {
    std::lock_guard lock(mutex_);
    return deliveries_.size();
}

void SimInput::ClearSent() {
    std::lock_guard lock(mutex_);
    // Holds and WaitForSent compare with the stored count, so both start again from zero.
    deliveries_.clear();
}

bool SimInput::WaitForSent(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return delivered_.wait_for(lock, limit, [&] { return deliveries_.size() >= count; });
}

void SimInput::FailOpenInputDesktop(bool fail) {
    std::lock_guard lock(mutex_);
    failOpen_ = fail;
}

void SimInput::FailSendInput(bool fail) {
    std::lock_guard lock(mutex_);
    failSend_ = fail;
}

std::size_t SimInput::OpenDesktops() const {
    std::lock_guard lock(mutex_);
    return openInput_.size();
}

}  // namespace zel::sim
