// The guardian's let-go on an X server: an X server keeps an XTest client's
// keys down after the client is gone (see HeldKeysGuardian.h).
#pragma once

#include <memory>
#include <string>

#include "platform/posix/agent/HeldKeysGuardian.h"

namespace zel::posix {

// Null with *error when it cannot be made (or the build has no XTest).
std::unique_ptr<HeldKeysGuardian> StartXTestGuardian(std::string* error);

}  // namespace zel::posix
