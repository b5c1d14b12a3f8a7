// KDE Plasma: KWin's org_kde_kwin_fake_input, which KWin offers to the
// program of a .desktop file with X-KDE-Wayland-Interfaces naming it. It takes
// evdev codes, so the agent types on the session's own keymap (the one the
// seat's keyboard sends) in the layout KWin says is active on the session bus,
// and follows both as they change.
#include "platform/posix/agent/AgentBackend.h"

#if defined(ZEL_HAVE_WAYLAND) && defined(ZEL_HAVE_KDE_FAKE_INPUT)

#include <poll.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <limits>

#include "fake-input-client.h"
#include "platform/posix/HopStamps.h"
#include "platform/posix/agent/WaylandSession.h"
#include "platform/posix/agent/backends/KdeKeyboardLayouts.h"
#include "platform/posix/agent/backends/KwinGuardian.h"
#include "platform/posix/agent/WaylandWire.h"
#include "platform/posix/desktop/XkbKeyboard.h"

namespace zel::posix {
namespace {

constexpr const char* kFakeInput = "org_kde_kwin_fake_input";
// keyboard_key came with version 4.
constexpr std::uint32_t kFakeInputVersion = 4;
constexpr const char* kApplication = "zelservice";
constexpr const char* kReason = "types the keys of the pendant the zelservice daemon reads";
// Round trips spent waiting for the seat's keymap, which KWin may send only
// once the fake device exists.
constexpr int kKeymapRoundTrips = 6;
// How long the last releases may take to reach KWin when the agent ends.
constexpr int kGoodbyeMs = 500;
constexpr std::uint32_t kNoGroup = std::numeric_limits<std::uint32_t>::max();

// Evdev events as fake-input requests, written to KWin at each Sync.
class FakeInputSink final : public IEvdevSink {
public:
    FakeInputSink(WaylandSession& session, org_kde_kwin_fake_input* fake, DebugLine debug)
        : wire_(session), fake_(reinterpret_cast<wl_proxy*>(fake)), debug_(std::move(debug)) {}

    void Key(std::uint16_t code, std::int32_t value) override {
        Begin();
        // A repeat is another press: KWin types the key once more.
        wire_.Add(fake_, ORG_KDE_KWIN_FAKE_INPUT_KEYBOARD_KEY,
                  {code, value == kKeyReleased ? WL_KEYBOARD_KEY_STATE_RELEASED : WL_KEYBOARD_KEY_STATE_PRESSED});
    }
    void Move(std::int32_t dx, std::int32_t dy) override {
        Begin();
        wire_.Add(
            fake_, ORG_KDE_KWIN_FAKE_INPUT_POINTER_MOTION,
            {static_cast<std::uint32_t>(wl_fixed_from_int(dx)), static_cast<std::uint32_t>(wl_fixed_from_int(dy))});
    }
    void Button(std::uint16_t code, bool pressed) override {
        Begin();
        wire_.Add(fake_, ORG_KDE_KWIN_FAKE_INPUT_BUTTON,
                  {code, pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED});
    }
    // KWin types evdev codes of its own keymap only.
    bool Character(std::uint32_t, bool) override { return false; }
    void Sync() override {
        if (wire_.Empty()) return;
        if (!wire_.Flush() && debug_) debug_("input: KWin does not take the agent's input (connection broken or full)");
    }

private:
    void Begin() {
        if (wire_.Empty()) hops::Stamp(hops::kInputWritten);
    }

    WaylandWire wire_;
    wl_proxy* fake_;
    DebugLine debug_;
};

std::int64_t NowMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

void OnSynced(void* data, wl_callback* callback, std::uint32_t) {
    *static_cast<bool*>(data) = true;
    wl_callback_destroy(callback);
}
const wl_callback_listener kSyncListener = {&OnSynced};

class KwinBackend final : public IAgentBackend {
public:
    KwinBackend(std::unique_ptr<WaylandSession> session, org_kde_kwin_fake_input* fake,
                std::unique_ptr<XkbLayoutKeyboard> layouts, std::unique_ptr<KdeKeyboardLayouts> bus,
                std::unique_ptr<HeldKeysGuardian> guardian, DebugLine debug)
        : session_(std::move(session)),
          fake_(fake),
          layouts_(std::move(layouts)),
          bus_(std::move(bus)),
          guardian_(std::move(guardian)),
          debug_(std::move(debug)),
          generation_(session_->KeymapGeneration()) {
        input_ = std::make_unique<EvdevInput>(std::make_unique<FakeInputSink>(*session_, fake_, debug_), layouts_.get(),
                                              debug_);
        if (guardian_) input_->SetHeldMirror(guardian_->Mirror());
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        Watch(session_->Fd());
        if (bus_) Watch(bus_->Fd());
        FollowGroup();
    }

    ~KwinBackend() override {
        // Keys still down when the client goes stay down under KWin: the
        // releases go first, and KWin has taken them before the connection
        // closes.
        input_.reset();
        Goodbye();
        guardian_.reset();
        org_kde_kwin_fake_input_destroy(fake_);
        if (epoll_ >= 0) ::close(epoll_);
    }

    AgentBackendKind Kind() const override { return AgentBackendKind::Kde; }
    std::string Describe() override { return "kde fake input, layout " + layouts_->LayoutName() + " from the session"; }
    IInput& Input() override { return *input_; }
    IKeyboard& Keyboard() override { return *layouts_; }
    int EventFd() override { return epoll_; }

    bool Dispatch() override {
        if (!session_->Dispatch()) {
            if (debug_) debug_("input: KWin closed the agent's Wayland connection");
            return false;
        }
        if (session_->KeymapGeneration() != generation_) {
            generation_ = session_->KeymapGeneration();
            std::string error;
            if (layouts_->ReplaceKeymapText(session_->KeymapText(), &error)) {
                group_ = kNoGroup;  // the new keymap starts at its first group
                if (bus_) bus_->Refresh();
            } else if (debug_) {
                debug_("input: KWin's new keymap was not taken (" + error + "); the previous one stays");
            }
        }
        if (bus_ && !bus_->Dispatch()) {
            if (debug_) debug_("input: the session bus closed; KDE layout switches are no longer followed");
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, bus_->Fd(), nullptr);
            bus_.reset();
        }
        FollowGroup();
        return true;
    }

private:
    void Watch(int fd) {
        if (epoll_ < 0 || fd < 0) return;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }

    // KWin's active layout when its bus service answers, else the group the
    // seat's keyboard reported (0 for an unfocused client).
    void FollowGroup() {
        std::uint32_t group = bus_ && bus_->Served() ? bus_->Active() : session_->Group();
        if (group >= layouts_->GroupCount()) group = 0;
        if (group == group_) return;
        group_ = group;
        layouts_->SelectGroup(group);
        if (debug_)
            debug_("input: KDE session layout " + layouts_->LayoutName() + " (group " + std::to_string(group) + ")");
    }

    // Waits, a bounded time, until KWin has handled every request sent.
    void Goodbye() {
        bool synced = false;
        wl_callback* callback = wl_display_sync(session_->Display());
        if (callback == nullptr) return;
        wl_callback_add_listener(callback, &kSyncListener, &synced);
        const std::int64_t deadline = NowMs() + kGoodbyeMs;
        bool connected = session_->Flush();
        while (connected && !synced) {
            const std::int64_t left = deadline - NowMs();
            if (left <= 0) break;
            pollfd readable{session_->Fd(), POLLIN, 0};
            connected = ::poll(&readable, 1, static_cast<int>(left)) >= 0 && session_->Dispatch();
        }
        if (synced) return;
        // The answer must not reach `synced` once it is gone.
        wl_callback_destroy(callback);
        if (debug_) debug_("input: KWin did not confirm the agent's last releases in time");
    }

    std::unique_ptr<WaylandSession> session_;
    org_kde_kwin_fake_input* fake_;
    std::unique_ptr<XkbLayoutKeyboard> layouts_;
    std::unique_ptr<KdeKeyboardLayouts> bus_;
    // Outlives input_, which keeps its mirror of held keys to the end.
    std::unique_ptr<HeldKeysGuardian> guardian_;
    DebugLine debug_;
    std::uint32_t generation_;
    std::uint32_t group_ = kNoGroup;
    std::unique_ptr<EvdevInput> input_;
    int epoll_ = -1;
};

}  // namespace

std::unique_ptr<IAgentBackend> OpenKwinBackend(const AgentBackendContext& context, std::string* why) {
    auto session = WaylandSession::Connect(why);
    if (!session) return nullptr;
    if (!session->Offers(kFakeInput)) {
        if (why) {
            *why =
                "the compositor offers no org_kde_kwin_fake_input (KWin offers it only to the program of a .desktop "
                "file with X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input)";
        }
        return nullptr;
    }
    auto* fake =
        static_cast<org_kde_kwin_fake_input*>(session->Bind(&org_kde_kwin_fake_input_interface, kFakeInputVersion));
    if (fake == nullptr) {
        if (why) *why = "binding org_kde_kwin_fake_input failed (out of memory?); start the agent again";
        return nullptr;
    }
    if (org_kde_kwin_fake_input_get_version(fake) < kFakeInputVersion) {
        if (why) {
            *why = "KWin's org_kde_kwin_fake_input is version " +
                   std::to_string(org_kde_kwin_fake_input_get_version(fake)) +
                   "; keys need version 4: KWin 5.18 or later";
        }
        org_kde_kwin_fake_input_destroy(fake);
        return nullptr;
    }
    // Without it KWin drops every event of the client, silently.
    org_kde_kwin_fake_input_authenticate(fake, kApplication, kReason);
    for (int i = 0; i < kKeymapRoundTrips && session->KeymapText().empty(); ++i) {
        if (!session->Roundtrip()) break;
    }
    if (session->KeymapText().empty()) {
        if (why)
            *why =
                "KWin sent the agent no keymap (its seat has no keyboard), so the layout to type with is unknown; "
                "start the agent again once the session has a keyboard";
        org_kde_kwin_fake_input_destroy(fake);
        return nullptr;
    }
    auto layouts = XkbLayoutKeyboard::ForKeymapText(context.others, session->KeymapText(), why);
    if (!layouts) {
        org_kde_kwin_fake_input_destroy(fake);
        return nullptr;
    }
    std::string busWhy;
    auto bus = KdeKeyboardLayouts::Open(&busWhy);
    if (!bus && context.debug) context.debug("input: " + busWhy);
    // The agent opens its backend before it starts any thread: the guardian
    // can be forked here.
    std::string guardianWhy;
    auto guardian = StartKwinGuardian(&guardianWhy);
    if (!guardian && context.debug)
        context.debug("input: keys held when this agent is killed may stay down: " + guardianWhy);
    auto backend = std::make_unique<KwinBackend>(std::move(session), fake, std::move(layouts), std::move(bus),
                                                 std::move(guardian), context.debug);
    // Takes what the connections have already read.
    if (!backend->Dispatch()) {
        if (why) *why = "KWin closed the connection right after the agent authenticated; KWin's log says why";
        return nullptr;
    }
    return backend;
}

}  // namespace zel::posix

#else

namespace zel::posix {

std::unique_ptr<IAgentBackend> OpenKwinBackend(const AgentBackendContext&, std::string* why) {
    if (why) {
        *why =
            "this build has no KDE fake input (libwayland-dev or plasma-wayland-protocols was missing when it was "
            "built)";
    }
    return nullptr;
}

}  // namespace zel::posix

#endif
