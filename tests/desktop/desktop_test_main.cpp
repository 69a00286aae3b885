// The desktop tests run real widgets on Qt's offscreen platform, in a fixed time zone, with
// the program's own multimedia backend and application object.

#include <memory>

#include <gtest/gtest.h>

#include "desktop/application.h"
#include "desktop_support.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    kestrova::test::prepare_desktop_test_process();
    std::unique_ptr<QApplication> owner;
    kestrova::application(owner);
    return RUN_ALL_TESTS();
}
