// Shared set-up for the socket tests: a sim platform, the registered
// messages, the test thread as the sockets' owning thread, and a pump that
// hands that thread's socket notifications to the socket they belong to.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Messages.h"
#include "net/BaseSocket.h"
#include "net/ZelSocket.h"
#include "platform/sim/SimPlatform.h"
#include "tests/support/SimEventLines.h"

namespace zel::test {

class NetHarness : public ::testing::Test {
protected:
    NetHarness() {
        RegisterServiceMessages(sim.queue);
        Message created;
        sim.queue.PeekMessage(created, kPmNoRemove);  // the test thread's queue
        sim.sockets.WSAStartup(0x0101);
    }

    // Takes one message from this thread's queue; a notification of `socket`
    // goes to its OnNotification, anything else is dropped. False when the
    // queue was empty.
    bool PumpOne(CBaseSocket& socket, bool* delivered = nullptr) {
        Message msg;
        if (!sim.queue.PeekMessage(msg, kPmRemove)) return false;
        const bool mine = socket.IsNotification(msg);
        if (mine) socket.OnNotification(msg.lParam);
        if (delivered != nullptr) *delivered = mine;
        return true;
    }
    // The same for the peer server: its listener or peer, and its candidates.
    bool PumpOne(CZelSocket& socket, bool* delivered = nullptr) {
        Message msg;
        if (!sim.queue.PeekMessage(msg, kPmRemove)) return false;
        const bool mine = socket.RouteNotification(msg);
        if (delivered != nullptr) *delivered = mine;
        return true;
    }
    int Pump(CZelSocket& socket) {
        int delivered = 0;
        bool mine = false;
        while (PumpOne(socket, &mine)) delivered += mine ? 1 : 0;
        return delivered;
    }
    // Pumps until the queue is empty; returns the notifications delivered.
    int Pump(CBaseSocket& socket) {
        int delivered = 0;
        bool mine = false;
        while (PumpOne(socket, &mine)) delivered += mine ? 1 : 0;
        return delivered;
    }
    std::vector<Message> Queued() { return sim.kernel.PendingMessages(sim.kernel.CurrentThreadId()); }

    // Every event-log entry as "<id> t<type> <%2> <%3>", e.g. "80000005 t2 0 OnClose".
    std::vector<std::string> Events() const { return EventLines(sim.eventLog); }

    sim::SimPlatform sim;
};

}  // namespace zel::test
