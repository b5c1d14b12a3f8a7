// The monitor pipe of the Windows service: its name and who may open it.
// Includes no system header, so zelctl and the host's tests share it.
//
// The pipe's DACL is protected (nothing inherited) and holds two allow
// entries: SYSTEM, the service's own account, with full access (it makes the
// instances), and Administrators with read access (a monitor only reads).
// Everyone else, including an administrator's unelevated token (whose
// Administrators group is deny-only), is refused.
#pragma once

#include <string>

namespace zel::win32 {

inline constexpr wchar_t kMonitorPipeName[] = L"\\\\.\\pipe\\ZelService.monitor";
inline constexpr char kMonitorPipeDisplayName[] = "\\\\.\\pipe\\ZelService.monitor";
// At most this many monitors at once: the pipe's instance limit.
inline constexpr unsigned kMonitorPipeInstances = 4;

// One allow entry of the DACL, in the security descriptor language:
// the trustee's SID alias and the generic right granted.
struct PipeAllowEntry {
    const char* trustee;  // "SY" SYSTEM, "BA" Administrators
    const char* rights;   // "GA" all, "GR" read
};
inline constexpr PipeAllowEntry kMonitorPipeAccess[] = {
    {"SY", "GA"},
    {"BA", "GR"},
};

// The security descriptor as a string for
// ConvertStringSecurityDescriptorToSecurityDescriptorW: "D:P(A;;GA;;;SY)...".
inline std::wstring MonitorPipeSecurity() {
    std::string sddl = "D:P";
    for (const PipeAllowEntry& entry : kMonitorPipeAccess) {
        sddl += "(A;;";
        sddl += entry.rights;
        sddl += ";;;";
        sddl += entry.trustee;
        sddl += ")";
    }
    return std::wstring(sddl.begin(), sddl.end());
}

}  // namespace zel::win32
