// ZelService.exe: started by the service control manager; reads no command line.
#include "platform/win32/Win32Api.h"

#include "app/win32/ServiceEntry.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return zel::win32::RunService();
}
