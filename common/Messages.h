// The registered thread messages: fourteen ids obtained by name, each kept in
// a process-wide variable named like its message.
#pragma once

#include <span>

#include "platform/MessageQueue.h"

namespace zel {

extern MessageId WM_NextRead, WM_NextWrite, WM_Reconnect, WM_SetContrast, WM_SetBright, WM_GetKeySwitch, WM_InitDelay,
    WM_ZelKey, WM_ZelSwitch, WM_ZelMouse, WM_ZelSafety, WM_Listen, WM_ZelSelect, WM_CROSS_SOCKET;

// Re-read the settings (a private thread message, WM_APP + 1): posted by the
// control handler to the main thread (mouse settings) and the driver thread
// (the peer server's port, allow-list and listen address).
inline constexpr MessageId kWmReloadSettings = 0x8001;

struct ServiceMessage {
    const char* name;  // the name registered
    MessageId* id;     // the variable that holds its id
};

// The fourteen messages in registration order.
std::span<const ServiceMessage> ServiceMessages();

// Registers every message by name, in table order, and fills the variables.
// Call before any service object or thread exists; calling again gives the
// same ids.
void RegisterServiceMessages(IMessageQueue& queue);

}  // namespace zel
