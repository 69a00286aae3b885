#include "recording/import_lock.h"

#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "recording/recording.h"
#include "test_support.h"

using namespace kestrova;
using kestrova::test::TempDir;

namespace {

std::string try_lock(const fs::path& dir) {
    try {
        auto lock = import_lock(dir);
        return "locked";
    } catch (const ImportFailure& e) {
        return e.what();
    }
}

}  // namespace

TEST(ImportLock, NotReentrantInThreadOrProcess) {
    TempDir dir;
    {
        auto lock = import_lock(dir.path());
        EXPECT_EQ(try_lock(dir.path()), MSG_IMPORT_LOCK_BUSY);  // same thread
        std::string from_thread;
        std::thread([&] { from_thread = try_lock(dir.path()); }).join();
        EXPECT_EQ(from_thread, MSG_IMPORT_LOCK_BUSY);
        // Another process: util-linux flock takes the same kind of lock on the same file.
        auto other = test::run_process({"flock", "--nonblock", (dir / "import.lock").string(), "true"});
        EXPECT_EQ(other.exit_code, 1);
    }
    EXPECT_EQ(try_lock(dir.path()), "locked");  // released on the way out
    EXPECT_EQ(fs::file_size(dir / "import.lock"), 0u);  // nothing written on this platform
}

TEST(ImportLock, ReleasedWhenTheHolderDies) {
    TempDir dir;
    test::ChildProcess holder = test::ChildProcess::fork([&] {
        auto lock = import_lock(dir.path());
        (void)!::write(1, "locked\n", 7);
        ::pause();
        return 0;
    });
    // A child that dies early ends the output instead of hanging the test.
    ASSERT_EQ(holder.line(std::chrono::seconds(10)), "locked");
    EXPECT_EQ(try_lock(dir.path()), MSG_IMPORT_LOCK_BUSY);
    holder.signal(SIGKILL);
    holder.finish(std::chrono::seconds(10));
    EXPECT_EQ(try_lock(dir.path()), "locked");
}

TEST(ImportLock, RefusesLinksAndMissingFolders) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_EQ(try_lock(dir / "link"), MSG_IMPORT_LOCK_PLACE);
    EXPECT_EQ(try_lock(dir / "missing"), MSG_IMPORT_LOCK_PLACE);
    test::write_file(dir / "file", "");
    EXPECT_EQ(try_lock(dir / "file"), MSG_IMPORT_LOCK_PLACE);
    fs::create_directory(dir / "lockdir");
    fs::create_symlink(dir / "target", dir / "lockdir" / "import.lock");
    EXPECT_EQ(try_lock(dir / "lockdir"), MSG_IMPORT_LOCK_PLACE);
    EXPECT_FALSE(fs::exists(dir / "target"));
}
