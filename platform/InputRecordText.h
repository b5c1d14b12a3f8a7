// One delivered input record as a line of text, the form the recording sinks
// write and tests compare:
//   key vk=0x41 scan=0x001e flags=0x0000
//   mouse dx=-3 dy=0 data=0 flags=0x0001
#pragma once

#include <string>

#include "platform/Input.h"

namespace zel {

std::string FormatInputRecord(const InputRecord& record);

}  // namespace zel
