// The recording contract and the import lock by Windows' rules: names the system reads as
// another file or a device, and a lock another process holds (POSIX: test_recording_posix.cpp,
// test_import_lock.cpp).

#include <cwctype>
#include <thread>

#include <gtest/gtest.h>

#include "recording/import_lock.h"
#include "recording/recording.h"
#include "recording_fixture.h"
#include "test_support.h"
#include "windows_support.h"

using namespace kestrova;
using namespace kestrova::recording_test;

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

// Windows opens "gps.csv." and "GPS.CSV" as gps.csv and "CON" as the console: a folder is
// judged by the names its listing gives, so a list that names its files so matches nothing.
TEST(Recording, ListedNamesThatWindowsReadsAsOthersDoNotMatchTheFolder) {
    const std::string layout = "録画に必要なファイルが揃っていないか、別のファイルが含まれています。管理者に確認してください。";
    test::TempDir root;
    const fs::path dir = root / "rec";
    make_folder(dir, e2_metadata());
    ASSERT_EQ(test::failure_of([&] { validate_local_files(dir, e2_metadata()); }), "");
    const std::vector<std::string> before = test::names_in(dir);
    // What the system makes of such a name, which the contract must not take for a match.
    ASSERT_EQ(platform::entry_info(dir / "gps.csv.").kind, platform::EntryKind::regular);
    ASSERT_EQ(platform::entry_info(dir / "GPS.CSV").kind, platform::EntryKind::regular);
    for (const std::string name : {"gps.csv.", "gps.csv ", "GPS.CSV", "Gps.csv", "CON", "gps.csv::$DATA"}) {
        SCOPED_TRACE(name);
        Json metadata = e2_metadata();
        for (auto& file : metadata["files"])
            if (file == "gps.csv") file = name;
        EXPECT_NE(test::failure_of([&] { validate_local_files(dir, metadata); }), "");
    }
    Json metadata = e2_metadata();
    metadata["files"].push_back("NUL");
    EXPECT_EQ(test::failure_of([&] { validate_local_files(dir, metadata); }), layout);
    EXPECT_EQ(test::names_in(dir), before);  // nothing was made
    // A folder named like a device is no recording folder.
    EXPECT_EQ(test::failure_of([&] { validate_local_files(root / "CON"); }),
              "この録画フォルダを開けません。管理者に保存場所を確認してもらってください。");
}

TEST(ImportLock, HeldByAnotherProcessUntilItEndsOrDies) {
    test::TempDir dir;
    {
        auto lock = import_lock(dir.path());
        EXPECT_EQ(try_lock(dir.path()), MSG_IMPORT_LOCK_BUSY);  // same thread
        std::string from_thread;
        std::thread([&] { from_thread = try_lock(dir.path()); }).join();
        EXPECT_EQ(from_thread, MSG_IMPORT_LOCK_BUSY);
    }
    EXPECT_EQ(try_lock(dir.path()), "locked");

    for (const bool dies : {false, true}) {
        SCOPED_TRACE(dies ? "dies" : "ends");
        auto holder = test::windows::hold(dir / "import.lock", L"all", true);
        EXPECT_EQ(try_lock(dir.path()), MSG_IMPORT_LOCK_BUSY);
        // The same folder by its name in capitals.
        std::wstring capitals = dir.path().filename().native();
        for (auto& c : capitals) c = static_cast<wchar_t>(std::towupper(c));
        EXPECT_EQ(try_lock(dir.path().parent_path() / capitals), MSG_IMPORT_LOCK_BUSY);
        if (dies)
            holder->kill();
        else
            EXPECT_EQ(holder->release(), 0u);
        EXPECT_EQ(try_lock(dir.path()), "locked");
    }
}
