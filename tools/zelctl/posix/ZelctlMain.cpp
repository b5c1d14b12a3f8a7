// zelctl on Linux: sends the daemon its controls through the control socket.
#include <cstdio>
#include <string>
#include <vector>

#include "app/posix/SettingsCheck.h"
#include "platform/posix/service/ControlProtocol.h"
#include "platform/posix/service/PosixOptions.h"
#include "tools/zelctl/ZelctlCommands.h"
#include "tools/zelctl/posix/ControlSocketClient.h"
#include "tools/zelctl/posix/SetSetting.h"

namespace zel::zelctl {
namespace {

// An error without a known text is passed on as an empty string, which ErrorMessage leaves out.
// For 1062 the line ends "refused by the service manager: error 1062, the service is not running".
int ReportRefusal(const Command& command, std::uint32_t error) {
    const char* text = RefusalText(error);
    return Fail(ErrorMessage(DescribeRequest(command) + " refused by the service manager", error, text ? text : ""));
}

// The lines of a request answered with "PREFIX ..." lines up to "end",
// without their prefix; false with *error set when the answer does not come
// or is not understood.
bool ReadList(ControlSocketClient& client, const Command& command, posix::ControlRequest::Kind kind,
              const std::string& prefix, std::vector<std::string>* lines, std::string* error) {
    if (!client.SendRequest({kind, 0, 0}, error)) return false;
    for (;;) {
        auto line = client.ReadLine(command.timeoutMs, error);
        if (!line) return false;
        if (*line == "end") return true;
        if (line->starts_with("error ")) {
            *error = "the service did not take the request: " + line->substr(6);
            return false;
        }
        if (!line->starts_with(prefix)) {
            *error = "the service's reply is not understood: " + line->substr(0, 80);
            return false;
        }
        lines->push_back(line->substr(prefix.size()));
    }
}

// Prints the "setting ..." lines up to "end".
int ShowSettings(ControlSocketClient& client, const Command& command) {
    std::string error;
    std::vector<std::string> lines;
    if (!ReadList(client, command, posix::ControlRequest::Kind::Settings, "setting ", &lines, &error)) {
        return Fail(error);
    }
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    return kExitOk;
}

// The daemon's own check of a settings file, without the daemon.
int CheckSettings(const Command& command) {
    const auto problems = posix::CheckSettingsFile(command.settingsPath);
    for (const auto& line : problems) std::printf("%s\n", line.c_str());
    if (problems.empty()) std::printf("%s: no problems found\n", command.settingsPath.c_str());
    return problems.empty() ? kExitOk : kExitFailed;
}

// Beside the service status: the process, settings, input, drivers, peer and
// keys ("detail ..." lines). A daemon that does not answer the request shows
// the status alone.
void ShowDetails(ControlSocketClient& client, const Command& command) {
    std::string error;
    std::vector<std::string> lines;
    if (!ReadList(client, command, posix::ControlRequest::Kind::Details, "detail ", &lines, &error)) return;
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
}

// A reload: the settings before and after, and what changed between them.
int Reload(ControlSocketClient& client, const Command& command) {
    std::string error;
    std::vector<std::string> before;
    std::vector<std::string> after;
    if (!ReadList(client, command, posix::ControlRequest::Kind::Settings, "setting ", &before, &error)) {
        return Fail(error);
    }
    auto reply = client.Exchange({posix::ControlRequest::Kind::Control, command.control, 0}, command.timeoutMs, &error);
    if (!reply) return Fail(error);
    if (reply->kind == posix::ControlReply::Kind::Refused) return ReportRefusal(command, reply->value);
    if (reply->kind != posix::ControlReply::Kind::Result) return Fail("unexpected reply to the reload: " + reply->text);
    if (reply->value != 0) return Fail("the service did not take the reload: answer " + std::to_string(reply->value));
    if (!ReadList(client, command, posix::ControlRequest::Kind::Settings, "setting ", &after, &error)) {
        return Fail(error);
    }
    std::fputs(DescribeSettingsChange(before, after).c_str(), stdout);
    return kExitOk;
}

// After the status: the session agents connected, one line each. A daemon
// without agents answers the request with an error: nothing is printed then.
int ShowAgents(ControlSocketClient& client, const Command& command) {
    std::string error;
    if (!client.SendRequest({posix::ControlRequest::Kind::Agents, 0, 0}, &error)) return kExitOk;
    int count = 0;
    for (;;) {
        auto line = client.ReadLine(command.timeoutMs, &error);
        if (!line || line->starts_with("error ")) return kExitOk;
        if (*line == "end") break;
        if (!line->starts_with("agent ")) return Fail("the service's reply is not understood: " + line->substr(0, 80));
        std::printf("session agent: %s\n", line->c_str() + 6);
        ++count;
    }
    if (count == 0) std::printf("session agents: none connected\n");
    return kExitOk;
}

// Prints the monitor's lines as they come, until the service ends or we are
// interrupted.
int Monitor(ControlSocketClient& client, const Command& command) {
    std::string error;
    if (!client.SendRequest({posix::ControlRequest::Kind::Monitor, 0, 0}, &error)) return Fail(error);
    // The first line decides whether the service accepts the monitor. It gets the normal time-out,
    // while the event lines after it may be any time apart and are awaited without one.
    auto greeting = client.ReadLine(command.timeoutMs, &error);
    if (!greeting) return Fail(error);
    if (greeting->starts_with("error ")) return Fail("the service refused the monitor: " + greeting->substr(6));
    if (*greeting != "monitor") return Fail("the service's reply is not understood: " + greeting->substr(0, 80));
    // Into a pipe or file stdout would be fully buffered and events would show up late; line
    // buffering passes each on as it comes. It has to be set before the first output.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("monitoring the service on %s (Ctrl-C ends)\n", command.controlPath.c_str());
    for (;;) {
        auto line = client.ReadLine(0, &error);
        if (!line) {
            std::fprintf(stderr, "zelctl: monitor ended: %s\n", error.c_str());
            // The connection ending is the expected finish of a monitor, so it is no failure; the
            // reason goes to standard error, apart from the events.
            return kExitOk;
        }
        std::printf("%s\n", line->c_str());
    }
}

int Run(const Command& command) {
    if (command.action == Action::CheckSettings) return CheckSettings(command);
    if (command.action == Action::Set) return SetSetting(command);
    ControlSocketClient client;
    std::string error;
    if (!client.Connect(command.controlPath, &error)) {
        // As systemctl: a service that is not running is status 3, and
        // stopping it is done already.
        if (client.NotRunning() && command.action == Action::Status) {
            std::printf(command.raw ? "STOPPED\n" : "state: not running (%s)\n", error.c_str());
            return kExitNotRunning;
        }
        if (client.NotRunning() && command.action == Action::Stop) {
            std::printf("not running: nothing to stop (%s)\n", error.c_str());
            return kExitOk;
        }
        return Fail(error);
    }
    if (command.action == Action::Settings) return ShowSettings(client, command);
    if (command.action == Action::Monitor) return Monitor(client, command);
    if (command.control == kServiceControlParamChange && command.verb == "reload") return Reload(client, command);

    if (command.action == Action::Status) {
        auto reply = client.Exchange({posix::ControlRequest::Kind::Status, 0, 0}, command.timeoutMs, &error);
        if (!reply) return Fail(error);
        if (reply->kind == posix::ControlReply::Kind::Error)
            return Fail("the service did not take the request: " + reply->text);
        if (reply->kind != posix::ControlReply::Kind::Status) return Fail("unexpected reply to status");
        const bool stopped = reply->status.dwCurrentState == kServiceStopped;
        if (command.raw) {
            std::printf("%s\n", FormatStatus(reply->status).c_str());
            return stopped ? kExitNotRunning : kExitOk;
        }
        std::fputs(DescribeStatus(reply->status).c_str(), stdout);
        ShowDetails(client, command);
        const int shown = ShowAgents(client, command);
        return stopped ? kExitNotRunning : shown;
    }

    auto reply = client.Exchange({posix::ControlRequest::Kind::Control, command.control, command.eventType},
                                 command.timeoutMs, &error);
    if (!reply) return Fail(error);
    switch (reply->kind) {
        case posix::ControlReply::Kind::Refused:
            return ReportRefusal(command, reply->value);
        case posix::ControlReply::Kind::Error:
            return Fail("the service did not take the request: " + reply->text);
        case posix::ControlReply::Kind::Status:
            return Fail("unexpected reply to a control");
        case posix::ControlReply::Kind::Result:
            break;
    }
    if (command.action != Action::Stop) {
        std::printf("%u\n", unsigned{reply->value});
        return kExitOk;
    }
    if (reply->value != 0) {
        std::printf("%u\n", unsigned{reply->value});
        return Fail("the service did not take the stop request");
    }
    // The daemon closes every connection when it has stopped.
    if (client.WaitClosed(command.timeoutMs)) {
        std::printf("STOPPED\n");
        return kExitOk;
    }
    return Fail("the service has not stopped within " + std::to_string(command.timeoutMs / 1000) + " s");
}

}  // namespace
}  // namespace zel::zelctl

int main(int argc, char** argv) {
    zel::zelctl::Dialect dialect;
    dialect.controlSocket = true;
    dialect.defaultControlPath = zel::posix::kDefaultControlPath;
    dialect.defaultSettingsPath = zel::posix::kDefaultSettingsPath;
    return zel::zelctl::ToolMain(argc, argv, dialect, &zel::zelctl::Run);
}
