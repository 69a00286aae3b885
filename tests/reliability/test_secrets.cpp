// The secrets check. The flows that carry secrets - the browser sign-in with its
// authorization code and proof-key verifier, the stored session token and the gateway calls
// and Drive upload made with it, the Wi-Fi receiver with its shared token, a recorder's
// transfer and a request it refuses, the sign-out - run in a child process with a home,
// settings, state, temporary and working folder of their own. Neither while it serves nor
// once it has ended may a secret appear in what it printed (standard output, standard error,
// every log and progress line) or in any file or file name, except the token file and the
// receiver configuration; every file of its settings folder and every file and folder of its
// workspace is owner-only.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "adb_sim.h"
#include "base/crypto.h"
#include "e2/wifi/server.h"
#include "e2_wifi_client.h"
#include "fake_service.h"
#include "fixtures.h"
#include "service/account.h"
#include "service/upload_state.h"
#include "session/workspace.h"
#include "test_support.h"

namespace kestrova::reliability {
namespace {

using namespace std::chrono_literals;
namespace e2wifi = kestrova::test::e2wifi;

const std::string SITE = "site_secret";
const std::string PHONE = "09055556666";
const std::string WIFI_TOKEN = "f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f";
constexpr std::uint16_t WIFI_PORT = 45822;  // the test's own network namespace

std::string mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
    return text;
}

TEST(Secrets, NeverLeaveTheTokenFileAndTheReceiverConfiguration) {
    test::FakeService service(test::one_account_options(PHONE, {{SITE, "秘密の現場", {}}}));

    test::TempDir dir;
    const fs::path root = dir / "pc";
    for (const char* sub : {"home", "config", "state", "tmp", "cwd"})
        fs::create_directories(root / sub);
    const fs::path settings = root / "config" / "kestrova-import";
    const fs::path token_file = settings / "session.token";
    const fs::path config_file = settings / "e2-wifi-receiver.json";
    const fs::path workspace = workspace_root_in(root / "tmp");

    // What an administrator set up: the receiver configuration, owner-only like the files
    // the program writes; and one approved recording, in a folder of its own.
    test::write_file(config_file, Json({{"schema", e2::CONFIG_SCHEMA},
                                        {"site_id", SITE},
                                        {"port", WIFI_PORT},
                                        {"token", WIFI_TOKEN}})
                                      .dump());
    fs::permissions(settings, fs::perms::owner_all);
    fs::permissions(config_file, fs::perms::owner_read | fs::perms::owner_write);
    const std::string unit = test::unit_id_for(SITE, 1);
    Json metadata = test::orvane_metadata(unit);
    metadata["site_id"] = SITE;
    const fs::path recording = test::write_recording(root / "approved", unit, metadata);
    FileManifest manifest;
    for (const auto& name : {"rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"})
        manifest[name] = FileRecord{fs::file_size(recording / name), checksum(recording / name)};
    const std::string event = service.approve_unit(SITE, unit, unit_files_sha256(unit, manifest));

    const std::vector<std::string> environment = {
        "PATH=/usr/bin:/bin",
        "HOME=" + (root / "home").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_STATE_HOME=" + (root / "state").string(),
        "TMPDIR=" + (root / "tmp").string(),
        "KESTROVA_API_ORIGIN=" + service.origin(),
        "KESTROVA_DRIVE_UPLOAD_HOST=" + service.drive_host(),
        "KESTROVA_CA_BUNDLE=" + service.ca_file().string(),
    };
    test::ChildProcess child(
        {"env", "-C", (root / "cwd").string(), SECRETS_CHILD, SITE, recording.string(), event},
        {.environment = environment});
    const auto browser = child.line(30s);
    ASSERT_TRUE(browser && browser->starts_with("browser ")) << child.output();
    EXPECT_TRUE(service.open_browser(browser->substr(8), PHONE));
    service.join_browsers();
    ASSERT_TRUE(child.wait_for_output("listening\n", 60s)) << child.output();

    // A recorder sends one recording, and one request of a type the receiver does not know.
    const fs::path source = sim::write_e2_recording(dir / "recorder", {.name = "20260910_185832"});
    const auto reply = e2wifi::send_recording({"127.0.0.1", WIFI_PORT, WIFI_TOKEN}, source);
    EXPECT_TRUE(reply && reply->starts_with("PC_RECORDING_VERIFIED "))
        << reply.value_or("no reply");
    EXPECT_EQ(e2wifi::send_request(
                  {"127.0.0.1", WIFI_PORT, WIFI_TOKEN},
                  e2wifi::file_head("KESTROVA-E2-UNKNOWN 1", WIFI_TOKEN, "20260910_185832",
                                    "id.txt", "3", std::string(64, 'a'))),
              "REQUEST_REJECTED");
    const auto exchange = service.requests(test::Endpoint::auth_token).at(0).json().value();
    const std::map<std::string, std::string> secrets = {
        {"authorization code", exchange.at("code")},
        {"proof-key verifier", exchange.at("codeVerifier")},
        {"session token", test::read_file(token_file)},
        {"Wi-Fi token", WIFI_TOKEN},
    };
    for (const auto& [name, secret] : secrets) ASSERT_GE(secret.size(), 8u) << name;
    ASSERT_TRUE(valid_session_token(secrets.at("session token")));

    // Everything printed and on disk, searched while the child still serves (its workspace
    // holds the run with the upload journal and the receiver's staging) and once it is gone.
    std::set<fs::path> searched;
    int private_entries = 0;
    auto search = [&](const std::string& moment) {
        SCOPED_TRACE(moment);
        for (const auto& [name, secret] : secrets)
            EXPECT_EQ(child.output().find(secret), std::string::npos)
                << name << " in the child's output";
        for (auto it = fs::recursive_directory_iterator(root);
             it != fs::recursive_directory_iterator(); ++it) {
            const fs::path path = it->path();
            for (const auto& [name, secret] : secrets)
                EXPECT_EQ(path.string().find(secret), std::string::npos)
                    << name << " in a file name: " << path;
            if (!it->is_regular_file() || it->is_symlink() || path == token_file ||
                path == config_file)
                continue;
            searched.insert(path);
            const std::string content = test::read_file(path);
            for (const auto& [name, secret] : secrets)
                EXPECT_EQ(content.find(secret), std::string::npos) << name << " in " << path;
        }
        // Private places: every file the program keeps in its settings folder (the per-site
        // library folders there are made with ordinary permissions, inside the settings
        // folder) and every file and folder of its workspace.
        for (const auto& [top, folders_too] :
             {std::pair{settings, false}, std::pair{workspace, true}}) {
            ASSERT_TRUE(fs::is_directory(top)) << top;
            if (folders_too) {
                EXPECT_EQ(mode_of(top), "0700") << top;
            }
            for (auto it = fs::recursive_directory_iterator(top);
                 it != fs::recursive_directory_iterator(); ++it) {
                const bool folder = it->is_directory();
                if (folder && !folders_too) continue;
                ++private_entries;
                EXPECT_EQ(mode_of(it->path()), folder ? "0700" : "0600") << it->path();
            }
        }
    };
    search("while the receiver serves");
    EXPECT_EQ(mode_of(token_file), "0600");
    child.signal(SIGTERM);
    const test::ChildExit exit = child.finish(60s);
    ASSERT_EQ(exit.exit_code, 0) << child.output();
    EXPECT_NE(child.output().find("uploaded\n"), std::string::npos) << child.output();
    EXPECT_NE(child.output().find("received unit_" + SITE), std::string::npos) << child.output();
    ASSERT_TRUE(service.drive_recording(SITE, unit));
    EXPECT_NE(child.output().find("signed out\n"), std::string::npos) << child.output();
    EXPECT_FALSE(fs::exists(fs::symlink_status(token_file))) << "the sign-out left the token file";
    search("after the child signed out and ended");

    // The files the flows must have written are among those searched.
    const fs::path published = settings / "data" / SITE / "recordings";
    for (const fs::path& written :
         {settings / "site.json", settings / "e2-wifi-pc-recordings.json"})
        EXPECT_TRUE(searched.count(written)) << written;
    ASSERT_EQ(test::names_in(published).size(), 1u);
    EXPECT_TRUE(searched.count(published / test::names_in(published)[0] / "metadata.json"));
    EXPECT_TRUE(std::any_of(searched.begin(), searched.end(), [&](const fs::path& p) {
        return p.filename() == unit + ".json" && p.parent_path().filename() == SITE;
    })) << "no upload journal was searched";
    std::printf(
        "secrets check: %zu secrets searched for in the child's output and %zu files; %d private "
        "entries "
        "owner-only\n",
        secrets.size(), searched.size(), private_entries);
}

}  // namespace
}  // namespace kestrova::reliability
