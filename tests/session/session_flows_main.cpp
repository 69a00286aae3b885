// The session's flow tests drive it against the device simulator and the stand-in service:
// the process enters a network namespace of its own before any thread starts, then runs the
// session on a QCoreApplication, without a display.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "adb_sim.h"
#include "session_support.h"

int main(int argc, char** argv) {
    if (!kestrova::sim::enter_private_network_for_tests(argc, argv)) return 1;
    ::testing::InitGoogleTest(&argc, argv);
    kestrova::test::use_test_time_zone();
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
