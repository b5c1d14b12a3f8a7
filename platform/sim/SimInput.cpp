#include "platform/sim/SimInput.h"

namespace zel::sim {

DesktopHandle SimInput::OpenInputDesktop(std::uint32_t, bool, std::uint32_t) {
    kernel_.Record("Input.OpenInputDesktop");
    return DesktopHandle(1);
}
bool SimInput::CloseDesktop(DesktopHandle) { kernel_.Record("Input.CloseDesktop"); return true; }
DesktopHandle SimInput::GetThreadDesktop(ThreadId) { kernel_.Record("Input.GetThreadDesktop"); return DesktopHandle(2); }
bool SimInput::SetThreadDesktop(DesktopHandle) { kernel_.Record("Input.SetThreadDesktop"); return true; }
std::uint32_t SimInput::SendInput(std::uint32_t count, const InputRecord* records) {
    kernel_.Record("Input.SendInput");
    for (std::uint32_t i = 0; i < count; ++i) sent.push_back(records[i]);
    return count;
}

}  // namespace zel::sim
