#include "app/win32/ServiceEntry.h"

#include "platform/win32/Win32AgentHost.h"
#include "platform/win32/Win32Platform.h"
#include "service/AgentKeys.h"
#include "common/Messages.h"
#include "service/ZelService.h"

namespace zel::win32 {

int RunService() {
    // Static storage: all three live until the runtime's exit processing,
    // which destroys the service object (agent ended, devices closed, sockets
    // cleaned up) first.
    static Win32Platform platform;
    platform.monitor.Start();  // without its pipe the service runs on, unmonitored
    static Win32AgentHost agentHost;
    RegisterServiceMessages(platform.queue);
    static CZelService service(platform.platform, &agentHost);
    g_service = &service;
    return service.StartDispatcher() ? 0 : kNotStartedByServiceManager;
}

int RunAgent(const char* pipeNamePart) {
    Win32AgentPipeClient pipe;
    if (!pipe.Open(pipeNamePart)) return static_cast<int>(kErrorFileNotFound);
    Win32Platform platform;
    return static_cast<int>(RunInputAgent(platform.platform, pipe));
}

}  // namespace zel::win32
