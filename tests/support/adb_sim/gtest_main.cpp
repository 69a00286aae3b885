// A gtest main for tests that use the device simulator: the process enters a network
// namespace of its own before anything else runs, so no test reaches the PC's ADB server.

#include <cstdio>
#include <cstring>
#include <exception>

#include <gtest/gtest.h>

#include "adb_sim.h"

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
    if (!listing) {
        try {
            kestrova::sim::enter_private_network();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
