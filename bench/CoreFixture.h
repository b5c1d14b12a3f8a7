// The core's objects on the quiet platform, as the benchmarks use them: the
// service object with its driver thread (owner set, both thread ids given)
// and its key table.
#pragma once

#include <cstdint>

#include "bench/common/QuietPlatform.h"
#include "common/Messages.h"
#include "keys/KeyTable.h"
#include "service/ZelService.h"
#include "tests/support/WorkerTestView.h"

namespace zel::bench {

inline constexpr ThreadId kMainThread = 2;
inline constexpr ThreadId kDriverThread = 3;

struct CoreFixture {
    CoreFixture() : service((RegisterServiceMessages(quiet), quiet.Get())), keys(service.keyTable) {
        service.mainThreadId = kMainThread;
        WorkerTestView::Adopt(service.driverThread, &service, kDriverThread);
    }

    QuietPlatform quiet;
    CZelService service;
    CKeyTable& keys;
};

}  // namespace zel::bench
