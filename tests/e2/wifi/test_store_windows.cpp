// The receiver's configuration by Windows' rules: a file others may read, through its access
// list (POSIX: test_store_posix.cpp).

#include "windows_support.h"
#include "wifi_fixture.h"

using namespace kestrova;
using namespace kestrova::wifi_test;

TEST_F(WifiConfig, AFileOthersCanReadIsMadePrivateThroughItsAccessList) {
    const fs::path path = dir / "settings" / "e2-wifi-receiver.json";
    fs::create_directories(path.parent_path());
    if (!test::windows::narrows_existing_files(dir / "scratch"))
        GTEST_SKIP() << "this system does not narrow an existing file's access list (Wine)";
    test::write_file(path, valid_config().dump());
    test::windows::grant_everyone_read(path);
    ASSERT_NE(test::mode_of(path), 0600u);
    EXPECT_EQ(e2::read_config(path, SITE), (e2::ReceiverConfig{SITE, 45821, TOKEN}));
    EXPECT_EQ(test::mode_of(path), 0600u);
}
