// The library by the rules of POSIX systems: the XDG settings folder, links on the way to
// the recordings folder (Windows' folders: tests/platform/test_platform_windows.cpp).

#include "recording/library.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "test_support.h"

using namespace kestrova;
using namespace kestrova::test;

// HOME points into the temporary folder for the whole test, so neither block can pick up the
// settings of the user running it.
TEST(Library, SettingsPathFollowsXdgConfigHome) {
    TempDir home;
    ScopedEnv set_home("HOME", home.path().string());
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", (home / "conf").string());
        EXPECT_EQ(settings_path(), home / "conf" / "kestrova-import" / "site.json");
    }
    {
        // With the variable absent the path falls back to .config under HOME, the default of the
        // XDG rules.
        ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(settings_path(), home / ".config" / "kestrova-import" / "site.json");
        EXPECT_EQ(settings_directory(), settings_path().parent_path());
    }
    EXPECT_FALSE(fs::exists(home / ".config"));  // creates nothing
}

TEST(Library, RecordingsDirectoryRefusesLinks) {
    TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "base");
    // Here the base folder itself is the link; further down the base is a real folder and the site
    // folder below it is the link.
    EXPECT_EQ(code_of<RecordingFailure>([&] { recordings_directory("local", dir / "base"); }),
              RecordingFailure::storage_place);
    fs::create_directories(dir / "b2");
    fs::create_directory_symlink(dir / "real", dir / "b2" / "local");
    EXPECT_EQ(code_of<RecordingFailure>([&] { recordings_directory("local", dir / "b2"); }),
              RecordingFailure::storage_place);
    // Anything created through a link before the refusal would turn up here.
    EXPECT_TRUE(fs::is_empty(dir / "real"));
}
