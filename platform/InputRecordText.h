// One delivered input record as a line of text, the form the recording sinks
// write and tests compare:
//   key vk=0x41 scan=0x001e flags=0x0000
//   mouse dx=-3 dy=0 data=0 flags=0x0001
#pragma once

#include <cstddef>
#include <string>

#include "platform/Input.h"

namespace zel {

std::string FormatInputRecord(const InputRecord& record);

// The same line into a caller's buffer, without allocating: returns its
// length (cut to size - 1 and always terminated).
inline constexpr std::size_t kInputRecordTextMax = 96;
std::size_t FormatInputRecordInto(const InputRecord& record, char* out, std::size_t size);

}  // namespace zel
