#include "platform/posix/agent/SessionDirectory.h"

#include <pwd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#if ZEL_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#endif

namespace zel::posix {
namespace {

bool UidOf(const std::string& name, uid_t* uid) {
    if (name.empty()) return false;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    *uid = found->pw_uid;
    return true;
}

// Without logind: the one user named, in one session.
class AgentUserDirectory final : public ISessionDirectory {
public:
    AgentUserDirectory(std::string name, bool known, uid_t uid) : name_(std::move(name)), known_(known), uid_(uid) {}

    std::string Describe() override {
        if (name_.empty())
            return "no logind and no --agent-user: no session agent may connect, the daemon types itself";
        if (!known_) return "no logind, and --agent-user " + name_ + " names no user: no session agent may connect";
        return "no logind: only user " + name_ + " (" + std::to_string(uid_) + ") may connect a session agent";
    }
    bool AcceptsAnyone() override { return known_; }
    bool MayConnect(uid_t uid, WireRefusal* reason) override {
        if (known_ && uid == uid_) return true;
        *reason = WireRefusal::NotAllowed;
        return false;
    }
    bool SessionOf(uid_t uid, pid_t, const std::string&, std::string* session, WireRefusal* reason) override {
        if (!MayConnect(uid, reason)) return false;
        *session = kLocalSession;
        return true;
    }
    std::string ActiveSession() override { return kLocalSession; }
    int WatchFd() override { return -1; }
    void Flush() override {}

private:
    std::string name_;
    bool known_;
    uid_t uid_;
};

#if ZEL_HAVE_LIBSYSTEMD

std::string Take(char* text) {
    std::string copy = text != nullptr ? text : "";
    std::free(text);
    return copy;
}

// logind's seat0: sessions of users on the seat may connect; the active one types.
class LogindDirectory final : public ISessionDirectory {
public:
    explicit LogindDirectory(std::string ignoredUser) : ignoredUser_(std::move(ignoredUser)) {
        // The seat's file names its active session.
        if (sd_login_monitor_new("seat", &monitor_) < 0) monitor_ = nullptr;
    }
    ~LogindDirectory() override {
        if (monitor_ != nullptr) sd_login_monitor_unref(monitor_);
    }

    std::string Describe() override {
        return std::string("logind: users with a session on ") + kSeat + " may connect a session agent" +
               (ignoredUser_.empty() ? "" : " (--agent-user " + ignoredUser_ + " counts only where no logind runs)");
    }

    bool MayConnect(uid_t uid, WireRefusal* reason) override {
        char** sessions = nullptr;
        uid_t* uids = nullptr;
        unsigned count = 0;
        const int n = sd_seat_get_sessions(kSeat, &sessions, &uids, &count);
        bool found = false;
        for (int i = 0; i < n; ++i) {
            if (uids != nullptr && static_cast<unsigned>(i) < count && uids[i] == uid) found = true;
            std::free(sessions[i]);
        }
        std::free(sessions);
        std::free(uids);
        if (!found) *reason = WireRefusal::NotAllowed;
        return found;
    }

    bool SessionOf(uid_t uid, pid_t pid, const std::string& claim, std::string* session, WireRefusal* reason) override {
        // The process's own session where it is in one; an agent of the
        // user's systemd instance (user@UID.service) is in none, and a daemon
        // with ProtectProc=invisible cannot look: then the session its hello
        // names, else the user's graphical session. Either must be the
        // user's own and on the seat, below.
        char* own = nullptr;
        std::string id;
        if (sd_pid_get_session(pid, &own) >= 0) {
            id = Take(own);
        } else if (!claim.empty()) {
            id = claim;
        } else if (sd_uid_get_display(uid, &own) >= 0) {
            id = Take(own);
        }
        uid_t owner = 0;
        char* seat = nullptr;
        if (id.empty() || sd_session_get_uid(id.c_str(), &owner) < 0 || sd_session_get_seat(id.c_str(), &seat) < 0) {
            *reason = WireRefusal::NoSession;
            return false;
        }
        if (Take(seat) != kSeat) {
            *reason = WireRefusal::NoSession;
            return false;
        }
        if (owner != uid) {
            *reason = WireRefusal::NotAllowed;
            return false;
        }
        *session = id;
        return true;
    }

    std::string ActiveSession() override {
        char* session = nullptr;
        if (sd_seat_get_active(kSeat, &session, nullptr) < 0) return {};
        return Take(session);
    }
    int WatchFd() override { return monitor_ != nullptr ? sd_login_monitor_get_fd(monitor_) : -1; }
    void Flush() override {
        if (monitor_ != nullptr) sd_login_monitor_flush(monitor_);
    }

private:
    std::string ignoredUser_;
    sd_login_monitor* monitor_ = nullptr;
};

// logind answers for the seat: booted with systemd, or its seat state is laid out.
bool LogindAnswers() {
    if (sd_booted() > 0) return true;
    char* session = nullptr;
    const int r = sd_seat_get_active(kSeat, &session, nullptr);
    std::free(session);
    return r >= 0 || r == -ENODATA;
}

#endif

}  // namespace

std::unique_ptr<ISessionDirectory> OpenSessionDirectory(const std::string& agentUser, std::string* said) {
    uid_t uid = 0;
    const bool known = UidOf(agentUser, &uid);
    std::unique_ptr<ISessionDirectory> directory;
#if ZEL_HAVE_LIBSYSTEMD
    if (LogindAnswers()) directory = std::make_unique<LogindDirectory>(agentUser);
#endif
    if (!directory) directory = std::make_unique<AgentUserDirectory>(agentUser, known, uid);
    if (said != nullptr) *said = directory->Describe();
    return directory;
}

}  // namespace zel::posix
