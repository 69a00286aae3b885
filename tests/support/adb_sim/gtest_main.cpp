// A gtest main for tests that use the device simulator: the process enters a network
// namespace of its own before anything else runs, so no test reaches the PC's ADB server.

#include <gtest/gtest.h>

#include "adb_sim.h"

int main(int argc, char** argv) {
    if (!kestrova::sim::enter_private_network_for_tests(argc, argv)) return 1;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
