#include "platform/posix/agent/XTestGuardian.h"

#if ZEL_HAVE_XTEST
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#endif

#include "platform/posix/desktop/EvdevInput.h"

namespace zel::posix {
namespace {

#if ZEL_HAVE_XTEST
struct ButtonRow {
    unsigned code;
    unsigned button;
};
constexpr ButtonRow kButtons[] = {{0x110, 1}, {0x112, 2}, {0x111, 3}};  // BTN_LEFT, BTN_MIDDLE, BTN_RIGHT

// On the X server of $DISPLAY: keycodes are evdev codes + 8.
bool LetGoOnXServer(const std::atomic<std::uint64_t>* mirror) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    for (unsigned code = 0; code < EvdevInput::kHeldMirrorWords * 64; ++code) {
        if (!HeldInMirror(mirror, code)) continue;
        bool button = false;
        for (const ButtonRow& row : kButtons) {
            if (row.code != code) continue;
            XTestFakeButtonEvent(display, row.button, False, CurrentTime);
            button = true;
        }
        if (!button && code + 8 < 256) XTestFakeKeyEvent(display, code + 8, False, CurrentTime);
    }
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}
#endif

}  // namespace

std::unique_ptr<HeldKeysGuardian> StartXTestGuardian(std::string* error) {
#if ZEL_HAVE_XTEST
    return HeldKeysGuardian::Start(&LetGoOnXServer, error);
#else
    if (error) *error = "built without XTest";
    return nullptr;
#endif
}

}  // namespace zel::posix
