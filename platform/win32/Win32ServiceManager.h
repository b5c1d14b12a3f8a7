// The service control manager: dispatcher, control handler, status reports.
#pragma once

#include "platform/ServiceManager.h"

namespace zel::win32 {

class Win32ServiceManager final : public IServiceManager {
public:
    bool StartServiceCtrlDispatcher(const char* serviceName, ServiceMainFunction serviceMain) override;
    StatusHandle RegisterServiceCtrlHandlerEx(const char* serviceName, ServiceHandlerEx handler,
                                              void* context) override;
    bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status) override;
};

}  // namespace zel::win32
