// GNOME (mutter, gnome-shell): org.gnome.Mutter.RemoteDesktop on the session
// bus. The key table asks a layout of the agent's own ("us"); its keys go to
// the compositor as keysyms, which it maps to keys of the session's layout.
// The agent also connects to the compositor as a Wayland client, for the
// session's keymap: keysyms it lacks go to stand-in keys (GnomeSessionKeysyms).
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/posix/agent/AgentBackend.h"
#include "platform/posix/agent/WaylandSession.h"
#include "platform/posix/agent/backends/GnomeSessionKeysyms.h"
#include "platform/posix/agent/backends/RemoteDesktopInput.h"
#include "platform/posix/desktop/XkbKeyboard.h"

namespace zel::posix {
namespace {

constexpr int kKeymapRoundTrips = 4;

std::string ConfigHome() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && *config != '\0') return config;
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config";
}

class MutterBackend final : public IAgentBackend {
public:
    MutterBackend(std::unique_ptr<MutterRemoteDesktop> desktop, std::unique_ptr<XkbLayoutKeyboard> layouts,
                  DebugLine debug)
        : desktop_(std::move(desktop)), layouts_(std::move(layouts)), debug_(std::move(debug)) {}

    bool Start(std::string* why) {
        desktop_->WarmUp();
        OpenSessionKeymap();
        auto sink = RemoteDesktopSink::Create(*desktop_, keysyms_.get(), layouts_->KeymapText(), debug_, why);
        if (!sink) return false;
        input_ = std::make_unique<EvdevInput>(std::move(sink), layouts_.get(), debug_);
        if (!OpenEvents(why)) return false;
        // What the bus read during the calls above waits in its queue, with
        // nothing left to wake the agent's loop for it.
        if (!desktop_->Process()) {
            if (why) *why = "the remote-desktop session closed at once";
            return false;
        }
        return true;
    }

    AgentBackendKind Kind() const override { return AgentBackendKind::Gnome; }
    std::string Describe() override {
        std::string text =
            "gnome remote desktop (org.gnome.Mutter.RemoteDesktop), keysyms mapped by the session's layout";
        if (keysyms_)
            text += "; " + keysyms_->Describe();
        else
            text += "; " + sessionTrouble_;
        return text;
    }
    IInput& Input() override { return *input_; }
    IKeyboard& Keyboard() override { return *layouts_; }
    int EventFd() override { return events_; }
    bool Dispatch() override {
        if (!desktop_->Process()) return false;
        if (keysyms_ && !keysyms_->Dispatch()) {
            if (debug_) debug_("input: the compositor closed the agent's Wayland connection");
            return false;
        }
        return true;
    }

    ~MutterBackend() override {
        input_.reset();  // lets up what is down before the session stops
        desktop_->Flush();
        keysyms_.reset();
        if (events_ >= 0) ::close(events_);
    }

private:
    // The keymap the seat's keyboard sends, once the remote-desktop session
    // has given the seat a keyboard.
    void OpenSessionKeymap() {
        std::string error;
        session_ = WaylandSession::Connect(&error);
        if (!session_) {
            sessionTrouble_ = "the session's keymap is not known (" + error + "): characters it lacks are dropped";
            return;
        }
        for (int i = 0; i < kKeymapRoundTrips && session_->KeymapText().empty(); ++i) session_->Roundtrip();
        const bool shell = desktop_->NameHasOwner("org.gnome.Shell");
        keysyms_ = std::make_unique<GnomeSessionKeysyms>(*session_, GsettingsOptions(), shell, ConfigHome(), debug_);
    }

    // One descriptor for the agent's loop: the bus and the keymap connection.
    bool OpenEvents(std::string* why) {
        events_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (events_ < 0) {
            if (why) *why = "epoll_create1 failed";
            return false;
        }
        for (int fd : {desktop_->Fd(), session_ ? session_->Fd() : -1}) {
            if (fd < 0) continue;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            ::epoll_ctl(events_, EPOLL_CTL_ADD, fd, &event);
        }
        return true;
    }

    std::unique_ptr<MutterRemoteDesktop> desktop_;
    std::unique_ptr<XkbLayoutKeyboard> layouts_;
    DebugLine debug_;
    std::unique_ptr<WaylandSession> session_;
    std::unique_ptr<GnomeSessionKeysyms> keysyms_;
    std::string sessionTrouble_;
    std::unique_ptr<EvdevInput> input_;
    int events_ = -1;
};

}  // namespace

std::unique_ptr<IAgentBackend> OpenMutterBackend(const AgentBackendContext& context, std::string* why) {
    XkbNames names;
    names.rules = "evdev";
    names.model = "pc105";
    names.layout = "us";
    auto layouts = XkbLayoutKeyboard::ForNames(context.others, names, why);
    if (!layouts) return nullptr;
    auto desktop = MutterRemoteDesktop::Open(why);
    if (!desktop) return nullptr;
    auto backend = std::make_unique<MutterBackend>(std::move(desktop), std::move(layouts), context.debug);
    if (!backend->Start(why)) return nullptr;
    return backend;
}

}  // namespace zel::posix
