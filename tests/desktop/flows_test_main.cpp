// The flow tests drive the real window against the device simulator and the stand-in
// service: the process enters a network namespace of its own before any thread starts, then
// runs widgets on Qt's offscreen platform in a fixed time zone.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>

#include <gtest/gtest.h>

#include "adb_sim.h"
#include "desktop/application.h"
#include "preview.h"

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
    ::testing::InitGoogleTest(&argc, argv);
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    ::setenv("PULSE_SERVER", "unix:/nonexistent/kestrova-no-sound", 1);
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    kestrova::select_media_backend();
    std::unique_ptr<QApplication> owner;
    kestrova::application(owner);
    return RUN_ALL_TESTS();
}
