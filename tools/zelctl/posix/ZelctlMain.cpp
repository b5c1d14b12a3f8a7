// zelctl on Linux: sends the daemon its controls through the control socket.
#include <cstdio>
#include <string>

#include "platform/posix/ControlProtocol.h"
#include "platform/posix/PosixOptions.h"
#include "tools/zelctl/ZelctlCommands.h"
#include "tools/zelctl/posix/ControlSocketClient.h"

namespace zel::zelctl {
namespace {

int ReportRefusal(const Command& command, std::uint32_t error) {
    const char* text = RefusalText(error);
    return Fail(ErrorMessage(DescribeRequest(command) + " refused by the service manager", error, text ? text : ""));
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
    zel::zelctl::Dialect dialect;
    dialect.controlSocket = true;
    dialect.defaultControlPath = zel::posix::kDefaultControlPath;
    return zel::zelctl::ToolMain(argc, argv, dialect, &zel::zelctl::Run);
}
