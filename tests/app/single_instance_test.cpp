// A second start's hand-over to the running instance.
#include <gtest/gtest.h>

#include <chrono>

#include "app/single_instance.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

TEST(SecondStart, TriesUntilTheRunningInstanceAnswers) {
    struct Case {
        int pulseOkAt;     // round (1-based) at which pulse first succeeds; 0 never
        int activateOkAt;  // same for the direct activation
        bool reached;
        int pulses, activations, sleeps;
    };
    for (auto c : {Case{1, 0, true, 1, 0, 0}, Case{4, 0, true, 4, 3, 3}, Case{0, 2, true, 2, 2, 1},
                   Case{0, 0, false, 30, 30, 30}}) {
        int pulses = 0, activations = 0, sleeps = 0;
        NotifyOps ops;
        ops.pulse = [&] { return ++pulses == c.pulseOkAt; };
        ops.activate = [&] { return ++activations == c.activateOkAt; };
        ops.sleep = [&](std::chrono::milliseconds d) {
            EXPECT_EQ(d, 100ms);
            ++sleeps;
        };
        EXPECT_EQ(notifyExistingInstance(ops), c.reached);
        EXPECT_EQ(pulses, c.pulses);
        EXPECT_EQ(activations, c.activations);
        EXPECT_EQ(sleeps, c.sleeps);
    }
}

}  // namespace
}  // namespace kv
