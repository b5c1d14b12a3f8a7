#include "platform/posix/agent/backends/KwinGuardian.h"

#if defined(ZEL_HAVE_WAYLAND) && defined(ZEL_HAVE_KDE_FAKE_INPUT)

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include "fake-input-client.h"
#include "platform/posix/agent/WaylandSession.h"
#include "platform/posix/desktop/EvdevInput.h"

namespace zel::posix {
namespace {

bool LetGoThroughKwin(const std::atomic<std::uint64_t>* mirror) {
    std::string error;
    auto session = WaylandSession::Connect(&error);
    if (!session) return false;
    auto* fake = static_cast<org_kde_kwin_fake_input*>(session->Bind(&org_kde_kwin_fake_input_interface, 4));
    if (fake == nullptr || org_kde_kwin_fake_input_get_version(fake) < 4) return false;
    org_kde_kwin_fake_input_authenticate(fake, "zelservice", "lets go of the keys a stopped session agent held");
    for (unsigned code = 0; code < EvdevInput::kHeldMirrorWords * 64; ++code) {
        if (!HeldInMirror(mirror, code)) continue;
        if (code >= BTN_MISC && code < KEY_OK) {
            org_kde_kwin_fake_input_button(fake, code, WL_POINTER_BUTTON_STATE_RELEASED);
        } else {
            org_kde_kwin_fake_input_keyboard_key(fake, code, WL_KEYBOARD_KEY_STATE_RELEASED);
        }
    }
    // KWin has taken them once it answers.
    return session->Roundtrip();
}

}  // namespace

std::unique_ptr<HeldKeysGuardian> StartKwinGuardian(std::string* error) {
    return HeldKeysGuardian::Start(&LetGoThroughKwin, error);
}

}  // namespace zel::posix

#endif
