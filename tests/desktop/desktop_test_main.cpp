// The desktop tests run real widgets on Qt's offscreen platform, in a fixed time zone, with
// the program's own multimedia backend and application object.

#include <cstdlib>
#include <ctime>
#include <memory>

#include <gtest/gtest.h>

#include "desktop/application.h"
#include "preview.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    // No sound server unless a test started its own: the tests must not depend on the PC's.
    if (std::getenv("KESTROVA_TEST_PULSE") == nullptr) ::setenv("PULSE_SERVER", "unix:/nonexistent/kestrova-no-sound", 1);
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    kestrova::select_media_backend();
    std::unique_ptr<QApplication> owner;
    kestrova::application(owner);
    return RUN_ALL_TESTS();
}
