// The recording contract against what only POSIX systems let a test make: links and a fifo
// in a recording folder (Windows: test_recording_windows.cpp).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "recording/recording.h"
#include "recording_fixture.h"
#include "test_support.h"

using namespace kestrova;
using namespace kestrova::recording_test;

TEST(Recording, ValidateLocalFilesRefusesLinksAndSpecialEntries) {
    struct Case {
        std::string label;
        // Gets the folder after make_folder has filled it and damages it in place, before
        // validation runs.
        std::function<void(const fs::path&)> change;
    };
    // The second case removes imu.csv first because create_symlink fails on a name that already
    // exists; the name stays in the folder, and only the kind of entry behind it changes.
    const std::vector<Case> cases = {
        {"link inside pointing inside", [](const fs::path& d) { fs::create_symlink(d / "gps.csv", d / "x"); }},
        {"listed file is a link", [](const fs::path& d) { fs::remove(d / "imu.csv"); fs::create_symlink(d / "gps.csv", d / "imu.csv"); }},
        {"fifo", [](const fs::path& d) { ::mkfifo((d / "pipe").c_str(), 0600); }},
    };
    // Each case builds its own folder, so one case's link or fifo can't cause the refusal expected
    // of the next.
    for (const auto& c : cases) {
        test::TempDir root;
        fs::path dir = root / "rec";
        make_folder(dir, e2_metadata());
        c.change(dir);
        EXPECT_EQ(test::code_of<RecordingFailure>([&] { validate_local_files(dir); }), RecordingFailure::special_entry)
            << c.label;
    }
    // Here the link is the recording folder itself and its target is left unaltered, so the
    // expected code is folder rather than special_entry.
    test::TempDir root;
    make_folder(root / "rec", e2_metadata());
    fs::create_directory_symlink(root / "rec", root / "link");
    EXPECT_EQ(test::code_of<RecordingFailure>([&] { validate_local_files(root / "link"); }), RecordingFailure::folder);
}
