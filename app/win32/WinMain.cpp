// ZelService.exe: started by the service control manager, which gives it no
// command line; or, as the input agent, by the service with the agent
// argument and its pipe's name part.
#include "platform/win32/Win32Api.h"

#include <cstring>

#include "app/win32/ServiceEntry.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
    constexpr char kAgentArgument[] = "agent ";
    if (commandLine != nullptr && std::strncmp(commandLine, kAgentArgument, sizeof kAgentArgument - 1) == 0) {
        return zel::win32::RunAgent(commandLine + sizeof kAgentArgument - 1);
    }
    return zel::win32::RunService();
}
