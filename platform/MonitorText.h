// The lines the service publishes to an attached monitor (platform/Monitor.h):
//   frame LumCanPnP 01 00 00 01 01 3f 00 00 00 00 00 00 00 00
//   key pendant code=63 press          switch peer 0x20
//   record key vk=0x41 scan=0x001e flags=0x0000
//   agent user alice (1001), session c7, pid 912, xtest: row=1 value=0x3f
// Each is formatted only when a monitor is attached.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Input.h"
#include "platform/Monitor.h"

namespace zel {

// A frame read from a device: its path's last part, then the bytes read.
void PublishFrame(IMonitor& monitor, const char* devicePath, const std::uint8_t* bytes, std::size_t count,
                  std::size_t frameSize);
// A key code byte (bit 7 set for a release) from "pendant" or "peer".
void PublishKeyEvent(IMonitor& monitor, const char* source, std::uint8_t code);
// A key-switch byte or flag from "pendant" or "peer".
void PublishKeySwitch(IMonitor& monitor, const char* source, std::uint8_t value);
// One input record as it goes to the desktop.
void PublishRecord(IMonitor& monitor, const InputRecord& record);
// Where a key message went: "agent user alice (1001), session c7, ... row=1 value=0x3f",
// or "agent none ... (dropped)" when no agent took it.
void PublishAgentDelivery(IMonitor& monitor, std::string_view agent, std::uint8_t row, std::uint8_t value,
                          bool dropped);

}  // namespace zel
