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

// Why the lock could not be taken; LOCKED once it was (and released again).
std::optional<StagingFailure> try_lock(const fs::path& dir) {
    return test::code_of<StagingFailure>([&] { auto lock = import_lock(dir); });
}

constexpr std::optional<StagingFailure> LOCKED = std::nullopt;

}  // namespace

TEST(ImportLock, NotReentrantInThreadOrProcess) {
    TempDir dir;
    {
        auto lock = import_lock(dir.path());
        EXPECT_EQ(try_lock(dir.path()), StagingFailure::busy);  // same thread
        std::optional<StagingFailure> from_thread;
        std::thread([&] { from_thread = try_lock(dir.path()); }).join();
        EXPECT_EQ(from_thread, StagingFailure::busy);
        // Another process: util-linux flock takes the same kind of lock on the same file.
        auto other = test::run_process({"flock", "--nonblock", (dir / "import.lock").string(), "true"});
        EXPECT_EQ(other.exit_code, 1);
    }
    EXPECT_EQ(try_lock(dir.path()), LOCKED);  // released on the way out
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
    EXPECT_EQ(try_lock(dir.path()), StagingFailure::busy);
    holder.signal(SIGKILL);
    holder.finish(std::chrono::seconds(10));
    EXPECT_EQ(try_lock(dir.path()), LOCKED);
}

TEST(ImportLock, RefusesLinksAndMissingFolders) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_EQ(try_lock(dir / "link"), StagingFailure::place);
    EXPECT_EQ(try_lock(dir / "missing"), StagingFailure::place);
    test::write_file(dir / "file", "");
    EXPECT_EQ(try_lock(dir / "file"), StagingFailure::place);
    fs::create_directory(dir / "lockdir");
    fs::create_symlink(dir / "target", dir / "lockdir" / "import.lock");
    EXPECT_EQ(try_lock(dir / "lockdir"), StagingFailure::place);
    EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(ImportLock, SentenceOfEveryFailure) {
    test::expect_every_sentence<StagingFailure>(
        {{StagingFailure::place, {}, "このPCに録画を取り込めません。管理者に保存場所を確認してもらってください。"},
         {StagingFailure::busy, {},
          "このPCでは、別のウィンドウで取り込みかアップロードを実行しています。終了してから、もう一度お試しください。"}},
        StagingFailure::busy);
    // The busy lock is also a type of its own, for the callers that catch only it.
    const LockBusy busy;
    EXPECT_TRUE(busy.is(StagingFailure::busy));
    EXPECT_STREQ(busy.what(), sentence(StagingFailure::busy).c_str());
}
