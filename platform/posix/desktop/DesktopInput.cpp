#include "platform/posix/desktop/DesktopInput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/desktop/UinputInput.h"
#include "platform/posix/desktop/XTestInput.h"

namespace zel::posix {
namespace {

// What to do about a /dev/uinput that does not open, by its errno.
std::string UinputWayOut(int error) {
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return "load the uinput module (modprobe uinput)";
        case EACCES:
        case EPERM:
            return "give the daemon's user write access to /dev/uinput (the package's udev rule grants it to the "
                   "group zelservice; udevadm trigger applies it) or run it as root";
        default:
            return "check /dev/uinput";
    }
}

// /dev/uinput's open, tried once for the reason it fails: 0 when it opens.
int UinputOpenError() {
    const int fd = ::open(kUinputPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

std::string LayoutWayOut() {
    return "give a layout XKB knows (localectl list-x11-keymap-layouts), e.g. uinput:de or uinput:de(nodeadkeys)";
}

}  // namespace

InputSpec ChooseDefaultInput(bool uinputOpens, const char* display) {
    InputSpec spec;
    spec.chosen = true;
    spec.automatic = true;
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

DesktopInput::DesktopInput(const InputSpec& spec, RecordSink& record, IKeyboard& keyboard,
                           const std::function<void(const std::string&)>& report, DebugLine debug)
    : record_(record), keyboard_(keyboard) {
    auto say = [&](const std::string& line) {
        inUse_ = line;
        if (report) report("input: " + line);
    };
    std::string said;
    std::string error;
    if (!spec.automatic) {
        bool opened = false;
        switch (spec.kind) {
            case InputSpec::Kind::XTest:
                opened = OpenXTest(std::move(debug), &said, &error);
                break;
            case InputSpec::Kind::Uinput:
                opened = OpenUinput(spec, std::move(debug), &said, &error);
                break;
            case InputSpec::Kind::Record:
                opened = OpenRecord(spec, &said, &error);
                break;
        }
        if (opened) {
            say(said);
        } else {
            refusal_ = "--input " + error;
        }
        return;
    }

    // The daemon's own choice: each backend that cannot work gives way to the
    // next, and the start line says why.
    std::string passed;
    auto note = [&](const std::string& why) { passed += (passed.empty() ? "" : "; ") + why; };
    if (spec.kind == InputSpec::Kind::Uinput) {
        if (OpenUinput(spec, debug, &said, &error)) {
            say(said);
            return;
        }
        note(error);
    } else {
        const int uinputError = UinputOpenError();
        note(std::string("no uinput: cannot open ") + kUinputPath + ": " +
             std::strerror(uinputError != 0 ? uinputError : ENODEV));
    }
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') {
        if (OpenXTest(debug, &said, &error)) {
            say(said + " (" + passed + ")");
            return;
        }
        note(error);
    } else {
        note("no X display: DISPLAY is not set");
    }
    record_.UseStandardOutput();
    say("record to standard output, US English layout: nothing reaches a desktop (" + passed +
        "; --input chooses a backend)");
}

bool DesktopInput::OpenXTest(DebugLine debug, std::string* said, std::string* error) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        *error = "xtest: DISPLAY is not set; set DISPLAY (and XAUTHORITY) to the desktop's X display";
        return false;
    }
    std::string why;
    layouts_ = XkbLayoutKeyboard::ForDisplay(keyboard_, display, &why);
    const std::string layoutText =
        layouts_ ? "layout " + layouts_->LayoutName() + " from the X server" : "US English layout (" + why + ")";
    backend_ = OpenXTestInput(display, layouts_.get(), layouts_.get(), std::move(debug), &why);
    if (!backend_) {
        layouts_.reset();
        *error = "xtest: " + why +
                 "; check that the X server runs and lets this user in (XAUTHORITY, or xhost +si:localuser:USER)";
        return false;
    }
    *said = "xtest on display " + std::string(display) + ", " + layoutText;
    return true;
}

bool DesktopInput::OpenUinput(const InputSpec& spec, DebugLine debug, std::string* said, std::string* error) {
    const XkbNames names =
        spec.layout.empty() ? ReadKeyboardConfig(kSystemKeyboardConfig) : ParseLayoutSetting(spec.layout);
    std::string why;
    layouts_ = XkbLayoutKeyboard::ForNames(keyboard_, names, &why);
    if (!layouts_ && !spec.layout.empty()) {
        // A layout asked for by name that XKB does not have would type wrong keys.
        *error = "uinput:" + spec.layout + ": " + why + "; " + LayoutWayOut();
        return false;
    }
    const std::string layoutText = layouts_ ? "layout " + names.layout +
                                                  (names.variant.empty() ? "" : "(" + names.variant + ")") + " (" +
                                                  layouts_->LayoutName() + ")"
                                            : "US English layout (" + why + ")";
    backend_ = OpenUinputInput(layouts_.get(), std::move(debug), &why);
    if (!backend_) {
        layouts_.reset();
        const int openError = UinputOpenError();
        *error = "uinput: " + why + (openError != 0 ? "; " + UinputWayOut(openError) : "");
        return false;
    }
    *said = "uinput (virtual devices \"" + std::string(kUinputKeyboardName) + "\" and \"" + kUinputMouseName + "\"), " +
            layoutText;
    return true;
}

bool DesktopInput::OpenRecord(const InputSpec& spec, std::string* said, std::string* error) {
    if (!record_.Delivers()) {
        *error = "record:" + spec.recordPath + ": " + record_.OpenError() +
                 "; name a file in a folder that exists and the daemon's user may write, or record:- for standard "
                 "output";
        return false;
    }
    *said = "record to " + (spec.recordPath == "-" ? std::string("standard output") : spec.recordPath) +
            ", US English layout";
    return true;
}

}  // namespace zel::posix
