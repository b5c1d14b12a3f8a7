// zelctl on Linux: sends the daemon its controls through the control socket.
#include <cstdio>
#include <string>

#include "platform/posix/ControlProtocol.h"
#include "platform/posix/PosixOptions.h"
#include "tools/zelctl/ZelctlCommands.h"
#include "tools/zelctl/posix/ControlSocketClient.h"

namespace zel::zelctl {
namespace {

int Fail(const std::string& message) {
    std::fprintf(stderr, "zelctl: %s\n", message.c_str());
    return kExitFailed;
}

int ReportRefusal(const Command& command, std::uint32_t error) {
    const char* text = RefusalText(error);
    char what[64];
    if (command.verb == "control") {
        std::snprintf(what, sizeof what, "control 0x%x", unsigned{command.control});
    } else {
        std::snprintf(what, sizeof what, "%s (control 0x%x)", command.verb.c_str(), unsigned{command.control});
    }
    char line[200];
    std::snprintf(line, sizeof line, "%s refused by the service manager: error %u%s%s", what, unsigned{error},
                  text ? ", " : "", text ? text : "");
    return Fail(line);
}

int Run(const Command& command) {
    ControlSocketClient client;
    std::string error;
    if (!client.Connect(command.controlPath, &error)) return Fail(error);

    if (command.action == Action::Status) {
        auto reply = client.Exchange({posix::ControlRequest::Kind::Status, 0, 0}, command.timeoutMs, &error);
        if (!reply) return Fail(error);
        if (reply->kind != posix::ControlReply::Kind::Status) return Fail("unexpected reply to status");
        std::printf("%s\n", FormatStatus(reply->status).c_str());
        return kExitOk;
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
    using namespace zel::zelctl;
    Dialect dialect;
    dialect.controlSocket = true;
    dialect.defaultControlPath = zel::posix::kDefaultControlPath;
    std::string error;
    auto command = ParseCommandLine(argc, argv, dialect, &error);
    if (!command) {
        std::fprintf(stderr, "zelctl: %s\n(zelctl --help lists the commands)\n", error.c_str());
        return kExitUsage;
    }
    if (command->action == Action::Help) {
        std::fputs(Usage("zelctl", dialect).c_str(), stdout);
        return kExitOk;
    }
    return Run(*command);
}
