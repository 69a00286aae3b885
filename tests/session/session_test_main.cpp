// The session's tests run without a display: a QCoreApplication for the session's timers and
// queued reports, in the fixed time zone of the labels.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "session_support.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    kestrova::test::use_test_time_zone();
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
