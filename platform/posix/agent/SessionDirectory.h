// Who may connect a session agent, for which session, and which session is
// active on the seat: logind's answers (sd-login) where logind runs, else the
// one user named by --agent-user (and nobody without it: fail closed).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/posix/agent/AgentWire.h"

namespace zel::posix {

inline constexpr const char* kSeat = "seat0";
// The one session key where no logind tells sessions apart.
inline constexpr const char* kLocalSession = "local";

class ISessionDirectory {
public:
    virtual ~ISessionDirectory() = default;
    // "logind" or "--agent-user alice", for the daemon's first line.
    virtual std::string Describe() = 0;
    // False when no user at all may connect (no logind, no usable --agent-user).
    virtual bool AcceptsAnyone() { return true; }
    // Before a byte is read: may this user connect an agent at all?
    virtual bool MayConnect(uid_t uid, WireRefusal* reason) = 0;
    // The session an agent of this process types for; claim is the session
    // id its hello names. False with *reason when it may not type.
    virtual bool SessionOf(uid_t uid, pid_t pid, const std::string& claim, std::string* session,
                           WireRefusal* reason) = 0;
    // The session active on the seat now; empty when none.
    virtual std::string ActiveSession() = 0;
    // Readable when sessions or the seat changed (then Flush); -1 for never.
    virtual int WatchFd() = 0;
    virtual void Flush() = 0;
};

// logind when it answers for the seat, else the --agent-user rule. agentUser
// empty: no user. *said: one line on what was chosen.
std::unique_ptr<ISessionDirectory> OpenSessionDirectory(const std::string& agentUser, std::string* said);

}  // namespace zel::posix
