#include "platform/posix/desktop/DesktopInput.h"

#include <cstdlib>

#include "platform/posix/desktop/UinputInput.h"
#include "platform/posix/desktop/XTestInput.h"

namespace zel::posix {

InputSpec ChooseDefaultInput(bool uinputOpens, const char* display) {
    InputSpec spec;
    spec.chosen = true;
    if (uinputOpens) {
        spec.kind = InputSpec::Kind::Uinput;
    } else if (display != nullptr && *display != '\0') {
        spec.kind = InputSpec::Kind::XTest;
    } else {
        spec.kind = InputSpec::Kind::Record;
        spec.recordPath = "-";
    }
    return spec;
}

InputSpec ResolveInputSpec(const InputSpec& given) {
    if (given.chosen) return given;
    return ChooseDefaultInput(UinputAvailable(), std::getenv("DISPLAY"));
}

DesktopInput::DesktopInput(const InputSpec& spec, IInput& record, IKeyboard& keyboard,
                           const std::function<void(const std::string&)>& report, DebugLine debug)
    : record_(record), keyboard_(keyboard) {
    auto say = [&](const std::string& line) {
        if (report) report("input: " + line);
    };
    switch (spec.kind) {
        case InputSpec::Kind::XTest:
            OpenXTest(say, std::move(debug));
            break;
        case InputSpec::Kind::Uinput:
            OpenUinput(spec, say, std::move(debug));
            break;
        case InputSpec::Kind::Record:
            say("record to " + (spec.recordPath == "-" ? std::string("standard output") : spec.recordPath) +
                ", US English layout");
            break;
    }
}

void DesktopInput::OpenXTest(const std::function<void(const std::string&)>& say, DebugLine debug) {
    const char* display = std::getenv("DISPLAY");
    const std::string where = display && *display ? display : "(DISPLAY not set)";
    std::string error;
    layouts_ = XkbLayoutKeyboard::ForDisplay(keyboard_, nullptr, &error);
    std::string layoutText;
    if (layouts_) {
        layoutText = "layout " + layouts_->LayoutName() + " from the X server";
    } else {
        layoutText = "US English layout (" + error + ")";
    }
    backend_ = OpenXTestInput(nullptr, layouts_.get(), layouts_.get(), std::move(debug), &error);
    if (!backend_) {
        layouts_.reset();
        say("xtest on display " + where + ": " + error + "; input is not delivered");
        return;
    }
    say("xtest on display " + where + ", " + layoutText);
}

void DesktopInput::OpenUinput(const InputSpec& spec, const std::function<void(const std::string&)>& say,
                              DebugLine debug) {
    const XkbNames names =
        spec.layout.empty() ? ReadKeyboardConfig(kSystemKeyboardConfig) : ParseLayoutSetting(spec.layout);
    std::string error;
    layouts_ = XkbLayoutKeyboard::ForNames(keyboard_, names, &error);
    std::string layoutText;
    if (layouts_) {
        layoutText = "layout " + names.layout + (names.variant.empty() ? "" : "(" + names.variant + ")") + " (" +
                     layouts_->LayoutName() + ")";
    } else {
        layoutText = "US English layout (" + error + ")";
    }
    backend_ = OpenUinputInput(layouts_.get(), std::move(debug), &error);
    if (!backend_) {
        layouts_.reset();
        say("uinput: " + error + "; input is not delivered");
        return;
    }
    say("uinput (virtual devices \"" + std::string(kUinputKeyboardName) + "\" and \"" + kUinputMouseName + "\"), " +
        layoutText);
}

}  // namespace zel::posix
