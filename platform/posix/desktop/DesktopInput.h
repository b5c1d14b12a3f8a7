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
    // record and keyboard serve the record sink, and stand in when a backend
    // cannot be opened (input is then not delivered). Says at start, through
    // report, which input it uses.
    DesktopInput(const InputSpec& spec, IInput& record, IKeyboard& keyboard,
                 const std::function<void(const std::string&)>& report, DebugLine debug = StderrDebugLine());
    DesktopInput(const DesktopInput&) = delete;
    DesktopInput& operator=(const DesktopInput&) = delete;

    IInput& Input() { return backend_ ? *backend_ : record_; }
    IKeyboard& Keyboard() { return layouts_ ? static_cast<IKeyboard&>(*layouts_) : keyboard_; }

private:
    void OpenXTest(const std::function<void(const std::string&)>& say, DebugLine debug);
    void OpenUinput(const InputSpec& spec, const std::function<void(const std::string&)>& say, DebugLine debug);

    IInput& record_;
    IKeyboard& keyboard_;
    std::unique_ptr<XkbLayoutKeyboard> layouts_;
    std::unique_ptr<IInput> backend_;
};

}  // namespace zel::posix
