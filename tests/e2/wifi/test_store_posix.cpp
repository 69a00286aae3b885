// The receiver's configuration by the rules of POSIX systems: modes, a read-only view,
// core dumps (Windows: test_store_windows.cpp).

#include "secrets_support.h"
#include "wifi_fixture.h"

using namespace kestrova;
using namespace kestrova::wifi_test;

TEST_F(WifiConfig, AFileOthersCanReadIsMadePrivateOrNotUsed) {
    const fs::path folder = dir / "settings";
    const fs::path path = folder / "e2-wifi-receiver.json";
    fs::create_directories(folder);
    for (const fs::perms wider : {fs::perms(0644), fs::perms(0666), fs::perms(0604), fs::perms(0660)}) {
        SCOPED_TRACE(static_cast<int>(wider));
        test::write_file(path, valid_config().dump());
        fs::permissions(path, wider);
        EXPECT_EQ(e2::read_config(path, SITE), (e2::ReceiverConfig{SITE, 45821, TOKEN}));
        EXPECT_EQ(test::mode_of(path), 0600u);
    }

    // One that cannot be narrowed (here on a read-only folder) is not used and stays as it was.
    test::write_file(path, valid_config().dump());
    fs::permissions(path, fs::perms(0666));
    const int code = test::in_read_only_folder(folder, [&] {
        return test::code_of<e2::WifiFailure>([&] { e2::read_config(path, SITE); }) == e2::WifiFailure::config_read ? 0 : 1;
    });
    if (code == test::CANNOT_MAKE_VIEW) GTEST_SKIP() << "no user namespaces here for a read-only view";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::mode_of(path), 0666u);
}

TEST_F(WifiConfig, TheTokenNeverReachesACoreDump) {
    if (!test::core_dumps_land_in_the_current_folder())
        GTEST_SKIP() << "this machine's kernel.core_pattern sends core dumps elsewhere";
    const fs::path path = dir / "settings" / "e2-wifi-receiver.json";
    fs::create_directories(path.parent_path());
    const std::string token = crypto::hex(crypto::random_bytes(32));
    Json config = valid_config();
    config["token"] = token;
    test::write_file(path, config.dump());
    fs::permissions(path, fs::perms(0600));
    fs::create_directories(dir / "quiet");
    fs::create_directories(dir / "serving");
    // A crash of a copy of this test without a receiver leaves a core here.
    ASSERT_TRUE(test::core_dump_of(dir / "quiet", [] {})) << "no core dump was written at all";

    // One with the configuration read and the receiver listening leaves none with the token in it.
    static std::unique_ptr<e2::Receiver> serving;
    const auto core = test::core_dump_of(dir / "serving", [&] {
        const auto read = e2::read_config(path, SITE);
        if (read) serving = std::make_unique<e2::Receiver>(output, staging, SITE, read->token, std::nullopt, nullptr, "127.0.0.1", 0);
    });
    EXPECT_TRUE(!core || core->find(token) == std::string::npos) << "the Wi-Fi token is in the core dump";
}
