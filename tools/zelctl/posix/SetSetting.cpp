#include "tools/zelctl/posix/SetSetting.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/Params.h"
#include "platform/posix/service/PosixSettings.h"
#include "platform/posix/service/RegFileEdit.h"
#include "tools/zelctl/SettingValue.h"
#include "tools/zelctl/posix/ControlSocketClient.h"

namespace zel::zelctl {
namespace {

const std::string kKey = std::string("HKEY_LOCAL_MACHINE\\") + kParameterKeyPath;

std::string Folder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a link names, so that the rename replaces the file, not the link.
std::string Resolved(const std::string& path) {
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// A temporary file in the same folder, with the old file's mode and owner
// (0644 for a new one), synced, then renamed over the path: a reader (the
// daemon at a reload) sees the old file or the new one, never a part.
bool ReplaceFile(const std::string& path, const std::vector<std::uint8_t>& bytes, const struct stat* old,
                 std::string* error) {
    const std::string folder = Folder(path);
    std::string temp = folder + "/." + path.substr(path.rfind('/') + 1) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot write in " + folder + ": " + std::strerror(errno) +
                 (errno == EACCES ? " (run as root: sudo zelctl set ...)" : "");
        return false;
    }
    const auto fail = [&](const std::string& what) {
        *error = what + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    };
    if (!WriteAll(fd, bytes)) return fail("cannot write " + temp);
    if (::fchmod(fd, old != nullptr ? old->st_mode & 07777 : 0644) != 0) return fail("cannot set the mode of " + temp);
    if (old != nullptr && ::fchown(fd, old->st_uid, old->st_gid) != 0) {
        return fail("cannot give the new " + path + " the owner " + std::to_string(old->st_uid) + ":" +
                    std::to_string(old->st_gid) + " of the old one (run as root)");
    }
    if (::fsync(fd) != 0) return fail("cannot write " + temp + " to disk");
    if (::close(fd) != 0) {
        *error = "cannot write " + temp + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        *error = "cannot replace " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// The daemon asked to re-read its settings, and its line for the value
// checked: it must now show the value just written.
int Reload(const Command& command, const SettingAssignment& assignment) {
    ControlSocketClient client;
    std::string error;
    if (!client.Connect(command.controlPath, &error)) {
        if (client.NotRunning()) {
            std::printf("no zelservice answers on %s: the new value counts from its next start\n",
                        command.controlPath.c_str());
            return kExitOk;
        }
        return Fail("the file is changed, but the service could not be asked to re-read it: " + error +
                    "; run zelctl reload as root or the service's user");
    }
    auto reply = client.Exchange({posix::ControlRequest::Kind::Control, kServiceControlParamChange, 0},
                                 command.timeoutMs, &error);
    if (!reply) return Fail("the file is changed, but the reload got no answer: " + error);
    if (reply->kind != posix::ControlReply::Kind::Result || reply->value != 0) {
        return Fail("the file is changed, but the service did not take the reload (" +
                    (reply->text.empty() ? "answer " + std::to_string(reply->value) : reply->text) +
                    "); see its log (journalctl -u zelservice)");
    }
    if (!client.SendRequest({posix::ControlRequest::Kind::Settings, 0, 0}, &error)) return Fail(error);
    const std::string expected =
        std::string(assignment.spec->name) + " = " + FormatParamValue(*assignment.spec, assignment.value) + "  from ";
    std::string shown;
    for (;;) {
        auto line = client.ReadLine(command.timeoutMs, &error);
        if (!line) return Fail("the service re-read its settings but did not list them: " + error);
        if (*line == "end" || line->starts_with("error ")) break;
        const std::string prefix = std::string("setting ") + assignment.spec->name + " = ";
        if (line->starts_with(prefix)) shown = line->substr(8);
    }
    if (shown.starts_with(expected)) {
        std::printf("the service re-read its settings: %s\n", shown.c_str());
        return kExitOk;
    }
    return Fail("the file is changed, but the service still has " + (shown.empty() ? "no such value" : shown) +
                ": it reads another file (its --settings), or the file did not read (see journalctl -u zelservice)");
}

}  // namespace

int SetSetting(const Command& command) {
    std::string error;
    const auto assignment = ParseSettingAssignment(command.settingName, command.settingValue, &error);
    if (!assignment) {
        std::fprintf(stderr, "zelctl: set: %s\n", error.c_str());
        return kExitUsage;
    }
    if (assignment->spec->windowsOnly) {
        std::fprintf(stderr, "zelctl: set: %s is read only by the Windows service; nothing was changed\n",
                     assignment->spec->name);
        return kExitUsage;
    }

    const std::string path = Resolved(command.settingsPath);
    // One set at a time in the folder, so that two at once both count.
    const int folder = ::open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return Fail(Folder(path) + ": " + std::strerror(errno) + "; nothing was changed");
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{folder};
    while (::flock(folder, LOCK_EX) != 0) {
        if (errno != EINTR) return Fail("cannot lock " + Folder(path) + ": " + std::strerror(errno));
    }
    struct stat info {};
    const bool exists = ::stat(path.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) return Fail(path + ": " + std::strerror(errno) + "; nothing was changed");

    std::vector<std::uint8_t> bytes;
    std::optional<std::uint32_t> before;
    if (exists) {
        std::vector<std::uint8_t> old;
        std::string why;
        if (!posix::ReadSettingsFile(path, old, why)) return Fail(path + ": cannot be read (" + why + ")");
        auto edit = posix::SetRegDword(old, kKey, assignment->spec->name, assignment->value, &error);
        if (!edit) {
            return Fail(path + ": " + error + "; nothing was changed (zelctl check-settings " + path +
                        " lists every problem)");
        }
        if (edit->before && edit->before->type == 4 && edit->before->data.size() == 4) {
            before = edit->before->data[0] | static_cast<std::uint32_t>(edit->before->data[1]) << 8 |
                     static_cast<std::uint32_t>(edit->before->data[2]) << 16 |
                     static_cast<std::uint32_t>(edit->before->data[3]) << 24;
        }
        if (before == assignment->value) {
            std::printf("%s is %s already in %s: nothing changed\n", assignment->spec->name,
                        FormatParamValue(*assignment->spec, assignment->value).c_str(), path.c_str());
            return kExitOk;
        }
        bytes = std::move(edit->bytes);
    } else {
        bytes = posix::NewRegFile(kKey, assignment->spec->name, assignment->value);
    }
    if (!ReplaceFile(path, bytes, exists ? &info : nullptr, &error)) return Fail(error + "; nothing was changed");
    std::printf("%s%s\n", DescribeSettingChange(*assignment, before, path).c_str(), exists ? "" : " (a new file)");
    return Reload(command, *assignment);
}

}  // namespace zel::zelctl
