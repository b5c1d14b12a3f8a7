#include "service/SessionAgents.h"

#include <cstdio>

#include "common/ServiceLog.h"
#include "platform/MonitorText.h"
#include "resources/EventCatalogue.h"

namespace zel {
namespace {

constexpr const char* kSessionAgentNoticeName = "WM_ZelSessionAgent";
constexpr SessionAgentId kNobody = 0;
constexpr std::uint8_t kReleaseBit = 0x80;
constexpr std::uint8_t kCodeMask = 0x7F;
constexpr std::size_t kSwitchSlot = 0;  // key code 0 is no key: the key switch's place

}  // namespace

CSessionAgents::CSessionAgents(Platform& platform, ISessionAgentHost* host, CKeyTable& ownTable)
    : platform(platform), host_(host), ownTable_(ownTable) {}

CSessionAgents::~CSessionAgents() { End(); }

bool CSessionAgents::Begin(ThreadId mainThread) {
    if (host_ == nullptr) return false;
    mode_ = ReadAgentMode(platform.settings);
    if (mode_ == AgentMode::Never) return false;
    noticeMessage_ = platform.queue.RegisterWindowMessage(kSessionAgentNoticeName);
    if (!host_->Start(mainThread, noticeMessage_)) {
        // The host said why; with InputAgent 1 nothing may type instead.
        if (mode_ != AgentMode::Always) return false;
    }
    active_ = true;
    target_ = mode_ == AgentMode::Always ? kNobody : kOwnTable;
    return true;
}

void CSessionAgents::Retarget() {
    SessionAgentId next = host_->ActiveAgent();
    if (next == kNoSessionAgent) next = mode_ == AgentMode::Always ? kNobody : kOwnTable;
    if (next == target_) return;
    // Keys held where the keys went so far are let up there, now.
    if (target_ != kNobody) LetGoOf(target_);
    target_ = next;
    if (next != kNobody) droppingSaid_ = false;
}

void CSessionAgents::LetGoOf(SessionAgentId holder) {
    bool held = false;
    for (SessionAgentId& slot : holder_) {
        if (slot == holder) {
            slot = kNobody;
            held = true;
        }
    }
    if (holder == kOwnTable) {
        ownTable_.ReleaseAllHeld();
    } else if (held) {
        const std::uint8_t bytes[kAgentMessageSize] = {static_cast<std::uint8_t>(AgentRow::ReleaseAll), 0};
        host_->SendToAgent(holder, bytes, sizeof bytes);
    }
}

bool CSessionAgents::Deliver(SessionAgentId to, AgentRow row, std::uint8_t value) {
    if (to == kOwnTable) return false;
    if (to != kNobody) {
        const std::uint8_t bytes[kAgentMessageSize] = {static_cast<std::uint8_t>(row), value};
        const bool sent = host_->SendToAgent(to, bytes, sizeof bytes);
        if (platform.monitor.Active()) {
            PublishAgentDelivery(platform.monitor, host_->DescribeAgent(to), bytes[0], value, !sent);
        }
        if (sent) return true;
    } else if (platform.monitor.Active()) {
        PublishAgentDelivery(platform.monitor, "none connected", static_cast<std::uint8_t>(row), value, true);
    }
    ++dropped_;
    if (!droppingSaid_ && row != AgentRow::Mouse) {
        droppingSaid_ = true;
        char text[48];
        std::snprintf(text, sizeof text, "%llu dropped so far", static_cast<unsigned long long>(dropped_));
        LogServiceEvent(platform.eventLog, kEventlogWarningType, kEventAgentKeysDropped, text);
    }
    return true;
}

bool CSessionAgents::Route(AgentRow row, std::uint8_t value) {
    if (!active_) return false;
    Retarget();
    std::size_t slot = kSwitchSlot;
    bool pressed = false;
    switch (row) {
        case AgentRow::Key: {
            const std::uint8_t code = value & kCodeMask;
            if (code == 0 || code >= holder_.size()) return Deliver(target_, row, value);
            slot = code;
            pressed = (value & kReleaseBit) == 0;
            break;
        }
        case AgentRow::Switch:
            pressed = (value & 0x70) != 0;
            break;
        case AgentRow::Safety:
            pressed = value != 0;
            break;
        default:
            return Deliver(target_, row, value);
    }
    if (pressed) {
        holder_[slot] = target_;
        return Deliver(target_, row, value);
    }
    // A release goes where its press went; one whose press was let up
    // already (or never went anywhere) has nothing left to do.
    const SessionAgentId holder = holder_[slot];
    holder_[slot] = kNobody;
    if (holder == kNobody) return true;
    return Deliver(holder, row, value);
}

void CSessionAgents::ForwardReload() {
    if (!active_) return;
    const std::uint8_t bytes[kAgentMessageSize] = {static_cast<std::uint8_t>(AgentRow::Reload), 0};
    host_->SendToAgent(kEverySessionAgent, bytes, sizeof bytes);
}

void CSessionAgents::OnNotice(const Message& msg) {
    if (!active_) return;
    const auto agent = static_cast<SessionAgentId>(msg.lParam);
    switch (static_cast<SessionAgentNotice>(msg.wParam)) {
        case SessionAgentNotice::Joined:
            LogServiceEvent(platform.eventLog, kEventlogInformationType, kEventSessionAgentJoined,
                            host_->DescribeAgent(agent).c_str());
            break;
        case SessionAgentNotice::Left:
            // Its connection is gone: it let go of its keys, or its session
            // did when it ended.
            for (SessionAgentId& slot : holder_) {
                if (slot == agent) slot = kNobody;
            }
            if (target_ == agent) target_ = kNobody;
            LogServiceEvent(platform.eventLog, kEventlogInformationType, kEventSessionAgentLeft,
                            host_->DescribeAgent(agent).c_str());
            break;
        case SessionAgentNotice::ActiveChanged:
            break;
    }
    Retarget();
}

void CSessionAgents::End() {
    if (!active_) return;
    active_ = false;
    host_->Stop();
}

}  // namespace zel
