// A Wayland session that offers none of the input protocols: the agent
// types through the daemon's uinput devices, which every compositor reads
// as a keyboard of its own, with the session's layout: the keymap the seat's
// keyboard sends (followed as it and its active group change), else the
// XKB_DEFAULT_* names the session's compositor is configured with, else the
// system's keyboard configuration.
#include <cstdlib>

#include "platform/posix/agent/AgentBackend.h"
#include "platform/posix/agent/WaylandSession.h"
#include "platform/posix/desktop/XkbKeyboard.h"

namespace zel::posix {
namespace {

std::string EnvOr(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The names a wlroots compositor compiles its keyboards' keymap from.
XkbNames SessionNames(std::string* source) {
    XkbNames names;
    names.layout = EnvOr("XKB_DEFAULT_LAYOUT");
    if (!names.layout.empty()) {
        names.rules = EnvOr("XKB_DEFAULT_RULES");
        names.model = EnvOr("XKB_DEFAULT_MODEL");
        names.variant = EnvOr("XKB_DEFAULT_VARIANT");
        names.options = EnvOr("XKB_DEFAULT_OPTIONS");
        *source = "XKB_DEFAULT_LAYOUT " + names.layout;
        return names;
    }
    *source = std::string(kSystemKeyboardConfig);
    return ReadKeyboardConfig(kSystemKeyboardConfig);
}

class RelayBackend final : public IAgentBackend {
public:
    RelayBackend(std::unique_ptr<WaylandSession> session, std::unique_ptr<XkbLayoutKeyboard> layouts,
                 std::unique_ptr<IEvdevSink> sink, const AgentBackendContext& context, std::string source)
        : session_(std::move(session)),
          layouts_(std::move(layouts)),
          input_(std::move(sink), layouts_.get(), context.debug),
          source_(std::move(source)),
          generation_(session_->KeymapGeneration()),
          group_(session_->Group()) {
        if (!session_->KeymapText().empty()) layouts_->SelectGroup(group_);
    }

    AgentBackendKind Kind() const override { return AgentBackendKind::UinputRelay; }
    std::string Describe() override {
        return "uinput through the daemon, layout " + layouts_->LayoutName() + " (" + source_ + ")";
    }
    IInput& Input() override { return input_; }
    IKeyboard& Keyboard() override { return *layouts_; }
    int EventFd() override { return session_->Fd(); }

    // The session's keymap and group, as they change.
    bool Dispatch() override {
        if (!session_->Dispatch()) return false;
        if (session_->KeymapGeneration() != generation_ && !session_->KeymapText().empty()) {
            generation_ = session_->KeymapGeneration();
            std::string error;
            if (layouts_->ReplaceKeymapText(session_->KeymapText(), &error)) {
                source_ = "the session's keymap";
                group_ = ~0u;
            }
        }
        if (session_->Group() != group_ && source_ == "the session's keymap") {
            group_ = session_->Group();
            layouts_->SelectGroup(group_);
        }
        return true;
    }

private:
    std::unique_ptr<WaylandSession> session_;
    std::unique_ptr<XkbLayoutKeyboard> layouts_;
    EvdevInput input_;
    std::string source_;
    std::uint32_t generation_;
    std::uint32_t group_;
};

}  // namespace

std::unique_ptr<IAgentBackend> OpenRelayBackend(const AgentBackendContext& context, std::string* why) {
    if (!context.relaySink) {
        if (why) *why = "no connection to relay through";
        return nullptr;
    }
    auto session = WaylandSession::Connect(why);
    if (!session) return nullptr;
    std::string source;
    std::unique_ptr<XkbLayoutKeyboard> layouts;
    if (!session->KeymapText().empty()) {
        layouts = XkbLayoutKeyboard::ForKeymapText(context.others, session->KeymapText(), why);
        source = "the session's keymap";
    }
    if (!layouts) layouts = XkbLayoutKeyboard::ForNames(context.others, SessionNames(&source), why);
    if (!layouts) return nullptr;
    return std::make_unique<RelayBackend>(std::move(session), std::move(layouts), context.relaySink(), context,
                                          std::move(source));
}

}  // namespace zel::posix
