#include "app/win32/ServiceEntry.h"

#include "platform/win32/Win32Platform.h"
#include "service/Messages.h"
#include "service/ZelService.h"

namespace zel::win32 {

int RunService() {
    // Static storage: both live until the runtime's exit processing, which
    // destroys the service object (devices closed, sockets cleaned up) first.
    static Win32Platform platform;
    platform.monitor.Start();  // without its pipe the service runs on, unmonitored
    RegisterServiceMessages(platform.queue);
    static CZelService service(platform.platform);
    g_service = &service;
    service.StartDispatcher();
    return 0;
}

}  // namespace zel::win32
