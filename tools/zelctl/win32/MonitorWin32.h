// `zelctl monitor` on Windows: reads the service's monitor pipe and prints
// its lines until the pipe closes or Ctrl-C.
#pragma once

namespace zel::zelctl {

int MonitorZelService();

}  // namespace zel::zelctl
