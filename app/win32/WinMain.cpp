// ZelService.exe: started by the service control manager, which gives it no
// command line; or, as the input agent, by the service with the agent
// argument and its pipe's name part. Run by hand, it says what it is and how
// to install it.
#include "platform/win32/Win32Api.h"

#include <cstring>
#include <string>

#include "app/win32/ServiceEntry.h"
#include "common/Version.h"

namespace {

constexpr char kAbout[] =
    "ZelService.exe is the ZelService Windows service: the service control manager\r\n"
    "starts it, not a command prompt. As administrator:\r\n"
    "  zelctl install \"FOLDER\\ZelService.exe\"   installs it (zelctl.exe comes beside it)\r\n"
    "  sc start ZelService                     starts it (or: net start ZelService)\r\n"
    "  zelctl status                           shows its state; zelctl --help lists the rest\r\n";

// The arguments that ask for the text above, and for the version.
constexpr const char* kHelpWords[] = {"/?", "-?", "--help", "-h", "/help"};

std::string Trimmed(const char* commandLine) {
    std::string text = commandLine != nullptr ? commandLine : "";
    const std::size_t first = text.find_first_not_of(" \t");
    const std::size_t last = text.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// A GUI program has no console of its own: the text goes to standard error
// when it has one (redirected, or under Wine), else to the console of the
// command prompt that started it, else to a message box.
void Tell(const std::string& text) {
    HANDLE out = GetStdHandle(STD_ERROR_HANDLE);
    if ((out == nullptr || out == INVALID_HANDLE_VALUE) && AttachConsole(ATTACH_PARENT_PROCESS)) {
        out = CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                          nullptr);
    }
    DWORD written = 0;
    if (out != nullptr && out != INVALID_HANDLE_VALUE &&
        WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size()) {
        return;
    }
    MessageBoxA(nullptr, text.c_str(), "ZelService", MB_OK | MB_ICONINFORMATION);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
    constexpr char kAgentArgument[] = "agent ";
    if (commandLine != nullptr && std::strncmp(commandLine, kAgentArgument, sizeof kAgentArgument - 1) == 0) {
        return zel::win32::RunAgent(commandLine + sizeof kAgentArgument - 1);
    }
    const std::string given = Trimmed(commandLine);
    for (const char* word : kHelpWords) {
        if (given == word) {
            Tell(kAbout);
            return 0;
        }
    }
    if (given == "--version") {
        Tell(zel::VersionLine("ZelService") + "\r\n");
        return 0;
    }
    if (!given.empty()) {
        Tell("ZelService.exe takes no arguments (\"" + given + "\" given).\r\n" + kAbout);
        return 2;
    }
    if (zel::win32::RunService() == zel::win32::kNotStartedByServiceManager) {
        Tell(kAbout);
        return 1;
    }
    return 0;
}
