// Helpers for the posix platform tests: temporary folders and files,
// descriptor counts, UTF-16 settings files and the control socket's client,
// from tests/support.
#pragma once

#include "tests/support/ControlClient.h"
#include "tests/support/Descriptors.h"
#include "tests/support/Files.h"
#include "tests/support/Settings.h"
#include "tests/support/TempDir.h"

namespace zel::posix::test {

using zel::test::ControlClient;
using zel::test::OpenDescriptors;
using zel::test::ReadFile;
using zel::test::TempDir;
using zel::test::Utf16LeWithBom;

}  // namespace zel::posix::test
