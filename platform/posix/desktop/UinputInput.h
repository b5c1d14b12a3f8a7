// Desktop input through /dev/uinput: a virtual keyboard and a virtual
// relative mouse, which the kernel offers to X11, Wayland and the console
// alike. The device set-up goes through an ioctl seam, the events are written
// as struct input_event to the device's descriptor, so a test can hand in a
// pipe and read the stream back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/posix/UniqueFd.h"
#include "platform/posix/desktop/EvdevInput.h"

namespace zel::posix {

inline constexpr const char* kUinputPath = "/dev/uinput";
inline constexpr const char* kUinputKeyboardName = "ZelService keyboard";
inline constexpr const char* kUinputMouseName = "ZelService mouse";

// ioctl(fd, request, arg): -1 with errno set on failure.
using UinputIoctl = std::function<int(int fd, unsigned long request, std::uintptr_t arg)>;
UinputIoctl KernelUinputIoctl();

// True when /dev/uinput can be opened for writing.
bool UinputAvailable();

// Sets up the two devices on the descriptors given (announces their keys,
// buttons and axes, names them, creates them) and returns the input sink
// writing to them; null with *error set when a set-up call fails. The devices
// are destroyed when the sink goes.
std::unique_ptr<IInput> CreateUinputInput(UniqueFd keyboard, UniqueFd mouse, UinputIoctl ioctl, ILevel3Source* level3,
                                          DebugLine debug, std::string* error);

// The two devices on /dev/uinput as a bare event sink, for events already
// mapped elsewhere (a session agent's, typed with its session's keymap).
std::unique_ptr<IEvdevSink> OpenUinputSink(DebugLine debug, std::string* error);

// The same on two descriptors of /dev/uinput.
std::unique_ptr<IInput> OpenUinputInput(ILevel3Source* level3, DebugLine debug, std::string* error);

}  // namespace zel::posix
