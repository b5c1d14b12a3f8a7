// The guardian's let-go through KWin's fake input: KWin keeps a fake-input
// client's keys down after the client is gone. The guardian connects as the
// same program, which KWin grants its fake input too (see HeldKeysGuardian.h).
#pragma once

#include <memory>
#include <string>

#include "platform/posix/agent/HeldKeysGuardian.h"

namespace zel::posix {

// Null with *error when it cannot be made.
std::unique_ptr<HeldKeysGuardian> StartKwinGuardian(std::string* error);

}  // namespace zel::posix
