// The fixture every contract case runs on, and the helpers the cases share.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/contract/ContractTarget.h"

namespace zel::contract {

// One expected result per platform: a row of a case's table where the
// platforms differ on purpose.
template <class T>
struct PerPlatform {
    T sim;
    T posix;
    T win32;
    const T& For(Kind kind) const { return kind == Kind::Sim ? sim : kind == Kind::Posix ? posix : win32; }
};

const char* KindName(Kind kind);

class Contract : public ::testing::Test {
protected:
    Contract() : target(MakeTarget()) {}

    // Creates the calling thread's queue.
    void MakeQueue();
    // Waits up to timeoutMs for a message and takes it; false on time-out.
    bool NextMessage(Message& msg, std::uint32_t timeoutMs);
    // The performance counter in milliseconds.
    std::int64_t NowMs();

    std::unique_ptr<Target> target;
};

}  // namespace zel::contract
