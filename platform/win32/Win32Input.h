// Input delivery on SendInput, and the input desktop.
#pragma once

#include "platform/Input.h"

namespace zel::win32 {

class Win32Input final : public IInput {
public:
    DesktopHandle OpenInputDesktop(std::uint32_t flags, bool inherit, std::uint32_t access) override;
    bool CloseDesktop(DesktopHandle desktop) override;
    DesktopHandle GetThreadDesktop(ThreadId thread) override;
    bool SetThreadDesktop(DesktopHandle desktop) override;
    std::uint32_t SendInput(std::uint32_t count, const InputRecord* records) override;
};

}  // namespace zel::win32
