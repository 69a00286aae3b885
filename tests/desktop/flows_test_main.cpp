// The flow tests drive the real window against the device simulator and the stand-in
// service: the process enters a network namespace of its own before any thread starts, then
// runs widgets as every desktop test does.

#include <memory>

#include <gtest/gtest.h>

#include "adb_sim.h"
#include "desktop/application.h"
#include "desktop_support.h"

int main(int argc, char** argv) {
    if (!kestrova::sim::enter_private_network_for_tests(argc, argv)) return 1;
    ::testing::InitGoogleTest(&argc, argv);
    kestrova::test::prepare_desktop_test_process();
    std::unique_ptr<QApplication> owner;
    kestrova::application(owner);
    return RUN_ALL_TESTS();
}
