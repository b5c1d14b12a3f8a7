// An X session: XTest on the session's own $DISPLAY, with the cookie its
// $XAUTHORITY names, and the layouts and state of that server.
#include <cstdlib>

#include "platform/posix/agent/AgentBackend.h"
#include "platform/posix/desktop/XTestInput.h"
#include "platform/posix/desktop/XkbKeyboard.h"

namespace zel::posix {
namespace {

class XTestBackend final : public IAgentBackend {
public:
    XTestBackend(std::unique_ptr<XkbLayoutKeyboard> layouts, std::unique_ptr<IInput> input, std::string display)
        : layouts_(std::move(layouts)), input_(std::move(input)), display_(std::move(display)) {}

    AgentBackendKind Kind() const override { return AgentBackendKind::XTest; }
    std::string Describe() override {
        return "xtest on display " + display_ + ", layout " + layouts_->LayoutName() + " from the X server";
    }
    IInput& Input() override { return *input_; }
    IKeyboard& Keyboard() override { return *layouts_; }
    int EventFd() override { return -1; }
    bool Dispatch() override { return true; }

private:
    std::unique_ptr<XkbLayoutKeyboard> layouts_;
    std::unique_ptr<IInput> input_;
    std::string display_;
};

}  // namespace

std::unique_ptr<IAgentBackend> OpenXTestBackend(const AgentBackendContext& context, std::string* why) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        if (why) *why = "DISPLAY is not set";
        return nullptr;
    }
    auto layouts = XkbLayoutKeyboard::ForDisplay(context.others, nullptr, why);
    if (!layouts) return nullptr;
    auto input = OpenXTestInput(nullptr, layouts.get(), layouts.get(), context.debug, why);
    if (!input) return nullptr;
    return std::make_unique<XTestBackend>(std::move(layouts), std::move(input), display);
}

}  // namespace zel::posix
