#include "platform/sim/SimProcesses.h"

#include "platform/Threads.h"

namespace zel::sim {

ProcessHandle SimProcesses::StartPing(const Ipv4Address& a) {
    kernel_.Record("Processes.StartPing " + std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
                   std::to_string(a[2]) + "." + std::to_string(a[3]));
    return ProcessHandle::Null();
}
std::uint32_t SimProcesses::WaitForProcess(ProcessHandle, std::uint32_t) { return kWaitFailed; }
bool SimProcesses::GetExitCodeProcess(ProcessHandle, std::uint32_t*) { return false; }
bool SimProcesses::CloseProcess(ProcessHandle) { return false; }

}  // namespace zel::sim
