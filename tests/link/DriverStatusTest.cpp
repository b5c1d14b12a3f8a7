// What a pendant driver object tells the status report (zelctl status): it
// is there from the start, closed, and each open and close after.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/Driver.h"
#include "platform/sim/SimPlatform.h"

namespace zel {
namespace {

const char* const kPath = "\\\\.\\LumCanPnP";

// Every driver report, as "PATH open" or "PATH closed".
class RecordedDrivers final : public IStatusReport {
public:
    void DriverState(std::string_view path, bool open) override {
        reports.push_back(std::string(path) + (open ? " open" : " closed"));
    }
    void PeerListening(std::string_view) override {}
    void PeerConnected(std::string_view) override {}
    void KeyPassed() override {}

    std::vector<std::string> reports;
};

TEST(DriverStatus, EachOpenAndCloseIsReportedByPath) {
    sim::SimPlatform sim;
    RecordedDrivers recorded;
    Platform platform{sim.threads, sim.queue,          sim.timers,           sim.devices,  sim.sockets,
                      sim.input,   sim.keyboard,       sim.settings,         sim.eventLog, sim.processes,
                      sim.clock,   sim.serviceManager, sim.platform.monitor, recorded};
    const std::string closed = std::string(kPath) + " closed";
    const std::string open = std::string(kPath) + " open";
    {
        CDriver driver(platform, kPath);
        EXPECT_EQ(recorded.reports, (std::vector<std::string>{closed})) << "shown before any open";
        EXPECT_FALSE(driver.Open());  // no device yet
        sim.devices.AddDevice(kPath);
        EXPECT_TRUE(driver.OpenQuietly());  // a retry's open counts as well
        driver.Close();
        EXPECT_TRUE(driver.Open());
    }
    EXPECT_EQ(recorded.reports, (std::vector<std::string>{closed, closed, open, closed, open, closed}));
}

}  // namespace
}  // namespace zel
