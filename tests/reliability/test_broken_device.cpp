// A device whose shell fails at once (as when the simulator's sandbox cannot start) or never
// answers: the tests that wait on a device end, failed, well inside the suite's time-out
// instead of holding the run until its limit. Each runs as a child with the whole test binary
// set up that way (KESTROVA_SIM_SHELL).

#include <chrono>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"

using namespace std::chrono_literals;

extern char** environ;

namespace {

struct WaitingTest {
    const char* program;
    const char* name;
};

// The tests that once waited without a deadline of their own.
const WaitingTest WAITING_TESTS[] = {
    {TEST_ORVANE_DEVICE, "ClipImport.CancelDuringAPullEndsPromptlyAndLeavesNoCopy"},
    {TEST_DEVICE_SYNC, "DeviceSync.LockOrderNeverGivesAFalseAnotherWindow"},
    {TEST_DEVICE_ACTIONS, "DeviceActions.UploadCleanupWaitsForTheSyncsImport"},
};

std::vector<std::string> environment_with(const std::string& entry) {
    std::vector<std::string> env{entry};
    for (char** e = environ; *e; ++e)
        if (!std::string(*e).starts_with("KESTROVA_SIM_SHELL=")) env.emplace_back(*e);
    return env;
}

}  // namespace

TEST(BrokenDevice, TestsThatWaitOnTheDeviceEndFailedWithinTheirTimeOut) {
    const auto time_out = std::chrono::seconds(KESTROVA_TEST_TIMEOUT);
    struct Run {
        std::string what;
        kestrova::test::ChildProcess child;
    };
    std::vector<Run> runs;
    const auto started = std::chrono::steady_clock::now();
    for (const char* mode : {"fail", "hang"})
        for (const WaitingTest& test : WAITING_TESTS)
            runs.push_back({std::string(mode) + " " + test.name,
                            kestrova::test::ChildProcess(
                                {test.program, std::string("--gtest_filter=") + test.name},
                                {.environment = environment_with(std::string("KESTROVA_SIM_SHELL=") + mode)})});
    for (Run& run : runs) {
        SCOPED_TRACE(run.what);
        const auto left = time_out - (std::chrono::steady_clock::now() - started);
        const kestrova::test::ChildExit exit =
            run.child.finish(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), 1ms));
        EXPECT_FALSE(exit.timed_out) << run.child.output();
        EXPECT_EQ(exit.exit_code, 1) << run.child.output();
        EXPECT_NE(run.child.output().find("[  FAILED  ] " + std::string(run.what.substr(run.what.find(' ') + 1))),
                  std::string::npos)
            << run.child.output();
    }
}
