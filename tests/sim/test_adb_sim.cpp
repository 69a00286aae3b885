/*
 * Runs one shell command on a simulated device and checks that exit status, standard output and
 * standard error arrive separately.
 */
#include <gtest/gtest.h>
#include "adb_sim.h"
#include "test_support.h"
using namespace kestrova::sim;
TEST(Smoke, ExitStatus) {
    Simulator sim;
    kestrova::test::TempDir storage;
    sim.add_device(DeviceKind::orvane, "ORV0001", storage.path());
    auto r = run_adb({"-d", "shell", "echo hi; echo err >&2; exit 3"});
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_EQ(r.out, "hi\n");
    EXPECT_EQ(r.err, "err\n");
}
