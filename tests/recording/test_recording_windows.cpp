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

// Why the lock could not be taken; LOCKED once it was (and released again).
std::optional<StagingFailure> try_lock(const fs::path& dir) {
    return test::code_of<StagingFailure>([&] { auto lock = import_lock(dir); });
}

constexpr std::optional<StagingFailure> LOCKED = std::nullopt;

}  // namespace

// Windows opens "gps.csv." and "GPS.CSV" as gps.csv and "CON" as the console: a folder is
// judged by the names its listing gives, so a list that names its files so matches nothing.
TEST(Recording, ListedNamesThatWindowsReadsAsOthersDoNotMatchTheFolder) {
    test::TempDir root;
    const fs::path dir = root / "rec";
    make_folder(dir, e2_metadata());
    ASSERT_EQ(test::code_of<RecordingFailure>([&] { validate_local_files(dir, e2_metadata()); }), std::nullopt);
    const std::vector<std::string> before = test::names_in(dir);
    // What the system makes of such a name, which the contract must not take for a match.
    ASSERT_EQ(platform::entry_info(dir / "gps.csv.").kind, platform::EntryKind::regular);
    ASSERT_EQ(platform::entry_info(dir / "GPS.CSV").kind, platform::EntryKind::regular);
    for (const std::string name : {"gps.csv.", "gps.csv ", "GPS.CSV", "Gps.csv", "CON", "gps.csv::$DATA"}) {
        SCOPED_TRACE(name);
        Json metadata = e2_metadata();
        for (auto& file : metadata["files"])
            if (file == "gps.csv") file = name;
        EXPECT_NE(test::code_of<RecordingFailure>([&] { validate_local_files(dir, metadata); }), std::nullopt);
    }
    Json metadata = e2_metadata();
    metadata["files"].push_back("NUL");
    EXPECT_EQ(test::code_of<RecordingFailure>([&] { validate_local_files(dir, metadata); }), RecordingFailure::layout);
    EXPECT_EQ(test::names_in(dir), before);  // nothing was made
    // A folder named like a device is no recording folder.
    EXPECT_EQ(test::code_of<RecordingFailure>([&] { validate_local_files(root / "CON"); }), RecordingFailure::folder);
}

TEST(ImportLock, HeldByAnotherProcessUntilItEndsOrDies) {
    test::TempDir dir;
    {
        auto lock = import_lock(dir.path());
        EXPECT_EQ(try_lock(dir.path()), StagingFailure::busy);  // same thread
        std::optional<StagingFailure> from_thread;
        std::thread([&] { from_thread = try_lock(dir.path()); }).join();
        EXPECT_EQ(from_thread, StagingFailure::busy);
    }
    EXPECT_EQ(try_lock(dir.path()), LOCKED);

    for (const bool dies : {false, true}) {
        SCOPED_TRACE(dies ? "dies" : "ends");
        auto holder = test::windows::hold(dir / "import.lock", L"all", true);
        EXPECT_EQ(try_lock(dir.path()), StagingFailure::busy);
        // The same folder by its name in capitals.
        std::wstring capitals = dir.path().filename().native();
        for (auto& c : capitals) c = static_cast<wchar_t>(std::towupper(c));
        EXPECT_EQ(try_lock(dir.path().parent_path() / capitals), StagingFailure::busy);
        if (dies)
            holder->kill();
        else
            EXPECT_EQ(holder->release(), 0u);
        EXPECT_EQ(try_lock(dir.path()), LOCKED);
    }
}
