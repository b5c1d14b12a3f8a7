// GNOME (mutter, gnome-shell): org.gnome.Mutter.RemoteDesktop on the session
// bus. The key table asks a layout of the agent's own ("us"); its keys go to
// the compositor as keysyms, which it maps to keys of the session's layout.
#include "platform/posix/agent/AgentBackend.h"
#include "platform/posix/agent/backends/RemoteDesktopInput.h"
#include "platform/posix/desktop/XkbKeyboard.h"

namespace zel::posix {
namespace {

class MutterBackend final : public IAgentBackend {
public:
    MutterBackend(std::unique_ptr<MutterRemoteDesktop> desktop, std::unique_ptr<XkbLayoutKeyboard> layouts,
                  DebugLine debug)
        : desktop_(std::move(desktop)), layouts_(std::move(layouts)), debug_(std::move(debug)) {}

    bool Start(std::string* why) {
        auto sink = RemoteDesktopSink::Create(*desktop_, nullptr, layouts_->KeymapText(), debug_, why);
        if (!sink) return false;
        input_ = std::make_unique<EvdevInput>(std::move(sink), layouts_.get(), debug_);
        desktop_->WarmUp();
        return true;
    }

    AgentBackendKind Kind() const override { return AgentBackendKind::Gnome; }
    std::string Describe() override {
        return "gnome remote desktop (org.gnome.Mutter.RemoteDesktop), keysyms mapped by the session's layout";
    }
    IInput& Input() override { return *input_; }
    IKeyboard& Keyboard() override { return *layouts_; }
    int EventFd() override { return desktop_->Fd(); }
    bool Dispatch() override { return desktop_->Process(); }

    ~MutterBackend() override {
        input_.reset();  // lets up what is down before the session stops
        desktop_->Flush();
    }

private:
    std::unique_ptr<MutterRemoteDesktop> desktop_;
    std::unique_ptr<XkbLayoutKeyboard> layouts_;
    DebugLine debug_;
    std::unique_ptr<EvdevInput> input_;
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
