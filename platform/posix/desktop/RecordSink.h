// Input delivery. The record sink writes every delivered record as one line
// (platform/InputRecordText.h) to a file or to standard output, in delivery
// order. XTest and uinput are delivered by their own sinks (DesktopInput);
// for those this sink delivers nothing.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "platform/Input.h"
#include "platform/posix/UniqueFd.h"

namespace zel::posix {

struct InputSpec {
    enum class Kind { XTest, Uinput, Record } kind = Kind::XTest;
    std::string recordPath;  // Record: a file, or "-" for standard output
    std::string layout;      // Uinput: the XKB layout, e.g. "de(nodeadkeys)"; empty: the system's
    bool chosen = false;     // false: no --input, the daemon picks (ResolveInputSpec)
    bool automatic = false;  // picked by the daemon, not named by --input: falls back when it cannot work
};

// "xtest", "uinput", "uinput:LAYOUT" or "record:FILE"; false with *error set.
bool ParseInputSpec(const std::string& text, InputSpec* spec, std::string* error);

class RecordSink final : public IInput {
public:
    explicit RecordSink(const InputSpec& spec, const std::function<void(const std::string&)>& report = {});

    DesktopHandle OpenInputDesktop(std::uint32_t flags, bool inherit, std::uint32_t access) override;
    bool CloseDesktop(DesktopHandle desktop) override;
    DesktopHandle GetThreadDesktop(ThreadId thread) override;
    bool SetThreadDesktop(DesktopHandle desktop) override;
    std::uint32_t SendInput(std::uint32_t count, const InputRecord* records) override;

    bool Delivers() const { return sink_ >= 0; }
    // Why the record file named by --input could not be opened; empty when it was.
    const std::string& OpenError() const { return openError_; }
    // Records go to standard output: where an automatic choice ends.
    void UseStandardOutput() { sink_ = 1; }

private:
    std::mutex mutex_;
    UniqueFd file_;
    int sink_ = -1;  // where records go; -1: nowhere
    std::string openError_;
};

}  // namespace zel::posix
