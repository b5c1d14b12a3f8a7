// Sim input: a recording sink. (Owner: key translation work.)
#pragma once

#include <vector>

#include "platform/Input.h"
#include "platform/sim/SimKernel.h"

namespace zel::sim {

class SimInput final : public IInput {
public:
    explicit SimInput(SimKernel& kernel) : kernel_(kernel) {}

    DesktopHandle OpenInputDesktop(std::uint32_t flags, bool inherit, std::uint32_t access) override;
    bool CloseDesktop(DesktopHandle desktop) override;
    DesktopHandle GetThreadDesktop(ThreadId thread) override;
    bool SetThreadDesktop(DesktopHandle desktop) override;
    std::uint32_t SendInput(std::uint32_t count, const InputRecord* records) override;

    std::vector<InputRecord> sent;  // every record delivered, in order

private:
    SimKernel& kernel_;
};

}  // namespace zel::sim
