// (being written)
#include "platform/posix/agent/AgentBackend.h"

namespace zel::posix {

std::unique_ptr<IAgentBackend> OpenWaylandVirtualBackend(const AgentBackendContext&, std::string* why) {
    if (why) *why = "not in this build";
    return nullptr;
}

}  // namespace zel::posix
