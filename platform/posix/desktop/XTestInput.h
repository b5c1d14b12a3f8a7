// Desktop input through the XTest extension of an X server: the mapped key
// events go to the server as X keycodes (evdev code + 8, the numbering of X
// servers with evdev keycodes: Xorg, Xvfb, Xwayland), pointer moves as
// relative motion, the three buttons as buttons 1, 2 and 3.
#pragma once

#include <memory>
#include <string>

#include "platform/posix/desktop/EvdevInput.h"

namespace zel::posix {

// True when built with X11 and XTest.
bool XTestAvailable();

// Connects to the display (null: $DISPLAY) and checks that it offers XTest;
// null with *error set otherwise. When the server goes away later the records
// are dropped with a debug line, and the next record tries to connect again.
//
// A record's events are flushed to the server at its end. A record that
// changed the server's keyboard state or keymap (as `follower` tells) is
// also waited for until the server has taken it, and `follower` told; with
// no follower every record is waited for.
std::unique_ptr<IInput> OpenXTestInput(const char* display, ILevel3Source* level3, IServerStateFollower* follower,
                                       DebugLine debug, std::string* error);

}  // namespace zel::posix
