/*
 * Defines the message id variables and fills them through a table of names and addresses. Each id
 * is 0 until RegisterServiceMessages has run.
 */
#include "common/Messages.h"

namespace zel {

MessageId WM_NextRead = 0, WM_NextWrite = 0, WM_Reconnect = 0, WM_SetContrast = 0, WM_SetBright = 0,
          WM_GetKeySwitch = 0, WM_InitDelay = 0, WM_ZelKey = 0, WM_ZelSwitch = 0, WM_ZelMouse = 0, WM_ZelSafety = 0,
          WM_Listen = 0, WM_ZelSelect = 0, WM_CROSS_SOCKET = 0;

namespace {

// A new message needs its variable, its extern declaration and a row here; without the row its id
// stays 0.
constexpr ServiceMessage kMessages[] = {
    {"WM_NextRead", &WM_NextRead},   {"WM_NextWrite", &WM_NextWrite},
    {"WM_Reconnect", &WM_Reconnect}, {"WM_SetContrast", &WM_SetContrast},
    {"WM_SetBright", &WM_SetBright}, {"WM_GetKeySwitch", &WM_GetKeySwitch},
    {"WM_InitDelay", &WM_InitDelay}, {"WM_ZelKey", &WM_ZelKey},
    {"WM_ZelSwitch", &WM_ZelSwitch}, {"WM_ZelMouse", &WM_ZelMouse},
    {"WM_ZelSafety", &WM_ZelSafety}, {"WM_Listen", &WM_Listen},
    {"WM_ZelSelect", &WM_ZelSelect}, {"WM_CROSS_SOCKET", &WM_CROSS_SOCKET},
};

}  // namespace

std::span<const ServiceMessage> ServiceMessages() { return kMessages; }

void RegisterServiceMessages(IMessageQueue& queue) {
    // These are plain writes without a lock, so they must finish before another thread reads an
    // id.
    for (const ServiceMessage& message : kMessages) *message.id = queue.RegisterWindowMessage(message.name);
}

}  // namespace zel
