// The desktop the daemon types on: the input backend chosen by --input (or
// by the default rule) and the keyboard layouts that go with it.
//   xtest          records to the X server of $DISPLAY; layouts, group and
//                  modifier state from that server
//   uinput[:L]     records to a virtual keyboard and mouse; layouts from the
//                  XKB layout L, else the system's keyboard configuration
//   record:FILE    the record sink (RecordSink.h) with the built-in US tables
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/Input.h"
#include "platform/Keyboard.h"
#include "platform/posix/desktop/EvdevInput.h"
#include "platform/posix/desktop/RecordSink.h"
#include "platform/posix/desktop/XkbKeyboard.h"

namespace zel::posix {

// Without --input: uinput when /dev/uinput can be opened, else XTest when
// DISPLAY is set, else the record sink on standard output.
InputSpec ChooseDefaultInput(bool uinputOpens, const char* display);
// The spec itself when --input chose one, else the default for this machine.
InputSpec ResolveInputSpec(const InputSpec& given);

class DesktopInput {
public:
    // record and keyboard serve the record sink. A backend the daemon chose
    // by itself that cannot be opened falls back to the next (XTest, then
    // records on standard output); one named by --input does not: Refusal()
    // then says why and what to do, and the daemon does not start. Says at
    // start, through report, which input it uses and why.
    DesktopInput(const InputSpec& spec, RecordSink& record, IKeyboard& keyboard,
                 const std::function<void(const std::string&)>& report, DebugLine debug = StderrDebugLine());
    DesktopInput(const DesktopInput&) = delete;
    DesktopInput& operator=(const DesktopInput&) = delete;

    IInput& Input() { return backend_ ? *backend_ : record_; }
    IKeyboard& Keyboard() { return layouts_ ? static_cast<IKeyboard&>(*layouts_) : keyboard_; }
    // One line for the administrator when the input named by --input cannot
    // work; empty when it works.
    const std::string& Refusal() const { return refusal_; }
    // The input in use as said at start ("uinput (...)", "xtest on display :0, ..."); empty when refused.
    const std::string& InUse() const { return inUse_; }

private:
    // Each opener: true with *said set to the start line, or false with
    // *error set to the reason and the way out.
    bool OpenXTest(DebugLine debug, std::string* said, std::string* error);
    bool OpenUinput(const InputSpec& spec, DebugLine debug, std::string* said, std::string* error);
    bool OpenRecord(const InputSpec& spec, std::string* said, std::string* error);

    RecordSink& record_;
    IKeyboard& keyboard_;
    std::unique_ptr<XkbLayoutKeyboard> layouts_;
    std::unique_ptr<IInput> backend_;
    std::string refusal_;
    std::string inUse_;
};

}  // namespace zel::posix
