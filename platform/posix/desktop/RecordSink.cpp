#include "platform/posix/desktop/RecordSink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/InputRecordText.h"
#include "platform/posix/HopStamps.h"

namespace zel::posix {
namespace {
constexpr DesktopHandle kInputDesktop{1};    // the one desktop records are delivered to
constexpr DesktopHandle kServiceDesktop{2};  // where the service's threads start
}  // namespace

bool ParseInputSpec(const std::string& text, InputSpec* spec, std::string* error) {
    if (text == "xtest") {
        spec->kind = InputSpec::Kind::XTest;
    } else if (text == "uinput") {
        spec->kind = InputSpec::Kind::Uinput;
    } else if (text.rfind("uinput:", 0) == 0 && text.size() > 7) {
        spec->kind = InputSpec::Kind::Uinput;
        spec->layout = text.substr(7);
    } else if (text.rfind("record:", 0) == 0 && text.size() > 7) {
        spec->kind = InputSpec::Kind::Record;
        spec->recordPath = text.substr(7);
    } else {
        if (error) *error = "--input takes xtest, uinput[:LAYOUT] or record:FILE, not \"" + text + "\"";
        return false;
    }
    spec->chosen = true;
    return true;
}

RecordSink::RecordSink(const InputSpec& spec, const std::function<void(const std::string&)>&) {
    switch (spec.kind) {
        case InputSpec::Kind::Record:
            if (spec.recordPath == "-") {
                sink_ = 1;
            } else {
                file_.Reset(::open(spec.recordPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                if (file_) {
                    sink_ = file_.Get();
                } else {
                    openError_ = "cannot open " + spec.recordPath + ": " + std::strerror(errno);
                }
            }
            break;
        case InputSpec::Kind::XTest:
        case InputSpec::Kind::Uinput:
            break;  // delivered by DesktopInput
    }
}

DesktopHandle RecordSink::OpenInputDesktop(std::uint32_t, bool, std::uint32_t) {
    return sink_ >= 0 ? kInputDesktop : DesktopHandle::Null();
}

bool RecordSink::CloseDesktop(DesktopHandle desktop) { return desktop == kInputDesktop; }

DesktopHandle RecordSink::GetThreadDesktop(ThreadId) { return kServiceDesktop; }

bool RecordSink::SetThreadDesktop(DesktopHandle desktop) {
    return desktop == kServiceDesktop || (desktop == kInputDesktop && sink_ >= 0);
}

std::uint32_t RecordSink::SendInput(std::uint32_t count, const InputRecord* records) {
    if (sink_ < 0 || records == nullptr) return 0;
    std::lock_guard lock(mutex_);
    hops::Stamp(hops::kInputWritten);
    std::uint32_t sent = 0;
    for (; sent < count; ++sent) {
        // A line of its own per record, formatted on the stack.
        char line[kInputRecordTextMax + 1];
        std::size_t size = FormatInputRecordInto(records[sent], line, kInputRecordTextMax);
        line[size++] = '\n';
        std::size_t done = 0;
        while (done < size) {
            const ssize_t wrote = ::write(sink_, line + done, size - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return sent;
            done += static_cast<std::size_t>(wrote);
        }
    }
    return sent;
}

}  // namespace zel::posix
