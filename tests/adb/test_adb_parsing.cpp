/*
 * Checks the text handling around adb without a device: quoting for the device's shell, reading
 * digest and size answers, choosing the adb program, filtering its environment, and the wording
 * shown for failures. The parsers get literal answers as a device would print them, while the
 * program search runs over a folder tree built for the test. Refusals are compared by failure code
 * rather than by text, because the code decides which advice the user reads.
 */
#include <gtest/gtest.h>

#include "adb/adb.h"
#include "orvane/device.h"
#include "platform/platform.h"
#include "test_support.h"

using namespace kestrova;

namespace {

const std::string R = "/sdcard/Android/data/io.kestrova.orvane/files/recordings/rec-20260910T185832.079Z";
// A SHA-256 digest is 64 hex digits. These four are valid and all different, so a digest filed
// under the wrong name shows up.
const std::string A(64, 'a'), B(64, 'b'), C(64, 'c'), D(64, 'd');
constexpr orvane::DeviceFailure CHECK = orvane::DeviceFailure::data_check;

}  // namespace

TEST(AdbParsing, ShellQuote) {
    struct Case {
        std::string in, out;
    };
    // Inside single quotes the shell has no escape, so a quote in the text must close the string,
    // stand in double quotes and reopen it: it's becomes 'it', then "'", then 's'. An empty word
    // needs '' or the argument would vanish from the command. Words made only of harmless
    // characters stay bare, while a glob, a space or a non-ASCII byte forces quotes.
    for (const auto& c : std::vector<Case>{
             {"", "''"},
             {"/sdcard/a-b_c.d/rec-20260910T185832.079Z", "/sdcard/a-b_c.d/rec-20260910T185832.079Z"},
             {"@%+=:,./-_", "@%+=:,./-_"},
             {"a b", "'a b'"},
             {"it's", "'it'\"'\"'s'"},
             {"$(reboot)", "'$(reboot)'"},
             {"a;rm -rf /", "'a;rm -rf /'"},
             {"\xE6\x97\xA5", "'\xE6\x97\xA5'"},
             {"*", "'*'"},
         }) {
        EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
    }
    // NUL ends a C string: the device would run a shorter command than the one quoted.
    for (std::string_view bad : {std::string_view("a\0b", 3), std::string_view("\0", 1), std::string_view("a b\0;x", 6)})
        EXPECT_THROW(shell_quote(bad), std::invalid_argument) << bad.size();
}

TEST(AdbParsing, ChecksumsAcceptAnyOrderAndBothPathForms) {
    std::vector<std::string> all(orvane::FILES.begin(), orvane::FILES.end());
    // Each line takes another accepted form: full path after two spaces, bare name after one space
    // with CRLF, a tab as separator, and a last line without a line feed. The result is keyed by
    // bare file name in every case.
    std::string output = D + "  " + R + "/metadata.json\n" + A + "  " + R + "/rgb.mp4\n" + C + " imu.jsonl\r\n" + B +
                         "\t" + R + "/frames.jsonl";
    auto result = orvane::parse_checksums(output, R, all);
    EXPECT_EQ(result.at("rgb.mp4"), A);
    EXPECT_EQ(result.at("frames.jsonl"), B);
    EXPECT_EQ(result.at("imu.jsonl"), C);
    EXPECT_EQ(result.at("metadata.json"), D);
    EXPECT_EQ(orvane::parse_checksums(A + "  " + R + "/rgb.mp4", R, {"rgb.mp4"}).size(), 1u);
}

TEST(AdbParsing, ChecksumsRefuseBadOutput) {
    // Both files are requested each time, so one valid line is not enough. The repeated path is
    // refused even though its two digests agree and the other file is present.
    std::vector<std::string> two{"rgb.mp4", "imu.jsonl"};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing path", A + "  " + R + "/rgb.mp4"},
        {"repeated path", A + "  " + R + "/rgb.mp4\n" + A + "  " + R + "/rgb.mp4\n" + C + "  " + R + "/imu.jsonl"},
        {"foreign path", A + "  " + R + "/rgb.mp4\n" + C + "  " + R + "/frames.jsonl"},
        {"other folder", A + "  /sdcard/other/rgb.mp4\n" + C + "  " + R + "/imu.jsonl"},
        {"upper-case digest", std::string(64, 'A') + "  " + R + "/rgb.mp4\n" + C + "  " + R + "/imu.jsonl"},
        {"short digest", std::string(63, 'a') + "  " + R + "/rgb.mp4\n" + C + "  " + R + "/imu.jsonl"},
        {"error text", "sha256sum: " + R + "/rgb.mp4: No such file or directory"},
        {"digest only", A + "\n" + C + "  " + R + "/imu.jsonl"},
        {"empty", ""},
    };
    // The binding is captured again by name because not every compiler lets a lambda capture a
    // structured binding directly.
    for (const auto& [label, output] : cases) EXPECT_EQ(test::code_of<orvane::DeviceFailure>([&, &output = output] { orvane::parse_checksums(output, R, two); }), CHECK) << label;
}

TEST(AdbParsing, ChecksumsRequestMustBeASubset) {
    // Empty, repeated and unknown names are refused; in the last request one unknown name spoils a
    // list that also holds a valid one.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{}, {"rgb.mp4", "rgb.mp4"}, {"failure.json"}, {"rgb.mp4", "camera_index.bin"}}) {
        try {
            // No program exists at this path, so the expected message can only appear if the
            // request is checked before adb is started.
            Adb adb("/nonexistent/adb");
            orvane::checksums(adb, R, bad);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Checksum files must be a nonempty subset of the recording files");
        }
    }
}

TEST(AdbParsing, Sizes) {
    // The answer carries no names: sizes are matched to files by position, the first line to
    // rgb.mp4 and the fourth to metadata.json.
    auto sizes = orvane::parse_sizes("10\n20\n30\n40");
    EXPECT_EQ(sizes.at("rgb.mp4"), 10u);
    EXPECT_EQ(sizes.at("metadata.json"), 40u);
    constexpr orvane::DeviceFailure READ = orvane::DeviceFailure::data_read;
    // A line that is not plain digits, even one with a plus sign, is a failed check. Well-formed
    // numbers in the wrong count, or a size of 0, are a failed read.
    for (auto [text, failure] : std::vector<std::pair<std::string, orvane::DeviceFailure>>{
             {"10\n20\nabc\n40", CHECK},
             {"10\n-20\n30\n40", CHECK},
             {"10\n+20\n30\n40", CHECK},
             {"10\n20\n30", READ},
             {"10\n20\n30\n40\n50", READ},
             {"10\n0\n30\n40", READ},
         }) {
        EXPECT_EQ(test::code_of<orvane::DeviceFailure>([&, &text = text] { orvane::parse_sizes(text); }), failure) << text;
    }
}

TEST(AdbParsing, FindAdbCandidatesInOrder) {
    test::TempDir dir;
    auto make_tool = [](const fs::path& path) {
        test::write_file(path, "#!/bin/sh\n");
        fs::permissions(path, fs::perms::owner_all);
    };
    // Optional, to match what code_of returns: it is empty when nothing was thrown, so an accepted
    // bad path fails the comparison.
    const std::optional<AdbFailure> NOT_STARTABLE = AdbFailure::not_startable, NOT_FOUND = AdbFailure::not_found;
    make_tool(dir / "given/adb");
    make_tool(dir / "env/adb");
    make_tool(dir / "sdk/platform-tools/adb");
    make_tool(dir / "home/Android/Sdk/platform-tools/adb");
    test::write_file(dir / "not-executable", "x");
    fs::create_symlink(dir / "env/adb", dir / "link-to-env");

    // Every place the search looks is emptied or pointed into the temporary folder, otherwise an
    // adb installed on the test machine could be found. From here candidates are added from the
    // lowest priority to the highest, each having to beat the one before.
    test::ScopedEnv kestrova_adb("KESTROVA_ADB", std::nullopt), android_home("ANDROID_HOME", std::nullopt),
        sdk_root("ANDROID_SDK_ROOT", std::nullopt), local_app_data("LOCALAPPDATA", std::nullopt),
        path("PATH", (dir / "nothing").string()), home("HOME", (dir / "home").string());

    EXPECT_EQ(find_adb(dir / "given/adb"), fs::canonical(dir / "given/adb"));
    // An explicit path has no fallback: the copy under HOME would work at this point, yet the bad
    // path is still an error.
    EXPECT_EQ(test::code_of<AdbFailure>([&] { find_adb(dir / "not-executable"); }), NOT_STARTABLE);
    EXPECT_EQ(test::code_of<AdbFailure>([&] { find_adb(dir / "missing"); }), NOT_STARTABLE);
    EXPECT_EQ(find_adb(), fs::canonical(dir / "home/Android/Sdk/platform-tools/adb"));
    ::setenv("ANDROID_SDK_ROOT", (dir / "sdk").c_str(), 1);
    EXPECT_EQ(find_adb(), fs::canonical(dir / "sdk/platform-tools/adb"));
    ::setenv("PATH", (dir / "given").c_str(), 1);
    EXPECT_EQ(find_adb(), fs::canonical(dir / "given/adb"));
    ::setenv("KESTROVA_ADB", (dir / "link-to-env").c_str(), 1);
    EXPECT_EQ(find_adb(), fs::canonical(dir / "env/adb"));  // links resolved
    ::setenv("KESTROVA_ADB", (dir / "not-executable").c_str(), 1);
    EXPECT_EQ(find_adb(), fs::canonical(dir / "given/adb"));  // skipped, next candidate
    ::setenv("PATH", (dir / "nothing").c_str(), 1);
    ::unsetenv("ANDROID_SDK_ROOT");
    ::setenv("HOME", (dir / "nothing").c_str(), 1);
    // KESTROVA_ADB still names the file that cannot be executed. As a skipped candidate it leads
    // to not_found, unlike the same file passed explicitly.
    EXPECT_EQ(test::code_of<AdbFailure>([&] { find_adb(); }), NOT_FOUND);
}

TEST(AdbParsing, EnvironmentIsCleaned) {
    // adb itself reads the first four to pick a device or server, so inheriting them could send
    // commands to a different phone or host. The fifth shows that unrelated variables still get
    // through.
    test::ScopedEnv serial("ANDROID_SERIAL", "X"), socket("ADB_SERVER_SOCKET", "tcp:1.2.3.4:5"),
        address("ANDROID_ADB_SERVER_ADDRESS", "1.2.3.4"), port("ANDROID_ADB_SERVER_PORT", "1"),
        keep("KESTROVA_KEEP", "yes");
    Adb adb("/usr/bin/adb");
    // Starts false so that a variable missing from the environment fails the test just as a
    // changed value does.
    bool kept = false;
    for (const auto& [name, value] : adb.environment()) {
        EXPECT_NE(name, "ANDROID_SERIAL");
        EXPECT_NE(name, "ADB_SERVER_SOCKET");
        EXPECT_NE(name, "ANDROID_ADB_SERVER_ADDRESS");
        EXPECT_NE(name, "ANDROID_ADB_SERVER_PORT");
        if (name == "KESTROVA_KEEP") kept = value == "yes";
    }
    EXPECT_TRUE(kept);
    // By default adb is told to use the one device on USB; a transport id exists only once a -t
    // selector is set.
    EXPECT_EQ(adb.selector(), std::vector<std::string>{"-d"});
    EXPECT_FALSE(adb.transport_id().has_value());
    adb.set_selector({"-t", "12"});
    EXPECT_EQ(adb.transport_id(), "12");
    // Only the plain decimal spelling counts as an id, so a leading zero yields none.
    adb.set_selector({"-t", "012"});
    EXPECT_FALSE(adb.transport_id().has_value());
}

// Every failure of the bridge, in the words the user sees.
TEST(AdbParsing, SentenceOfEveryFailure) {
    // The first two rows send the user to the administrator, since reconnecting cannot supply a
    // missing program; the others ask for another attempt.
    const std::vector<test::SentenceRow<AdbFailure>> sentences = {
        {AdbFailure::not_startable, {}, "USB接続に必要なプログラムを起動できません。管理者にアプリを入れ直してもらってください。"},
        {AdbFailure::not_found, {}, "USB接続に必要なプログラムが見つかりません。管理者にアプリを入れ直してもらってください。"},
        {AdbFailure::timed_out, {},
         "端末との通信に時間がかかっています。USBケーブルをつなぎ直し、もう一度「接続」を押してください。"},
        {AdbFailure::not_utf8, {}, "端末から録画情報を読み込めません。USBケーブルをつなぎ直し、もう一度「接続」を押してください。"},
        {AdbFailure::several_devices, {}, "端末を確認できません。接続する端末を1台にして、もう一度「接続」を押してください。"},
        {AdbFailure::transport, {}, "端末との接続を確認できません。USBケーブルをつなぎ直し、もう一度「接続」を押してください。"},
        {AdbFailure::connect, {},
         "端末の電源を入れ、データ通信に対応したUSB-Cケーブルで1台だけつないでください。\n"
         "つなぎ直したら、もう一度「接続」を押してください。"},
        {AdbFailure::no_serial, {}, "端末を確認できません。USBケーブルをつなぎ直し、もう一度「接続」を押してください。"},
        {AdbFailure::connection_cut, {},
         "端末との通信が途切れました。USBケーブルをつなぎ直し、もう一度「接続」を押してください。"},
        {AdbFailure::communication, {}, "端末と通信できません。USBケーブルをつなぎ直し、もう一度「接続」を押してください。"},
    };
    test::expect_every_sentence(sentences, AdbFailure::communication);
    // The timeout has an exception type of its own but still answers to the common code, so code
    // that compares codes recognises it too.
    const DeviceTimedOut timed_out;
    EXPECT_TRUE(timed_out.is(AdbFailure::timed_out));
}

// Every failure of the app's side of a device, in the words the user sees.
TEST(AdbParsing, SentenceOfEveryRecordingAppDeviceFailure) {
    using orvane::DeviceFailure;
    // data_check advises replugging the cable, data_read waiting until the recording is saved.
    // This is why the size parser must keep malformed answers apart from incomplete ones.
    const std::vector<test::SentenceRow<DeviceFailure>> sentences = {
        {DeviceFailure::package, {}, "端末の撮影アプリを確認できません。管理者に端末の設定を確認してもらってください。"},
        {DeviceFailure::device_metadata, {},
         "端末の録画情報を読み込めません。録画の保存が終わってから、もう一度「接続」を押してください。"},
        {DeviceFailure::data_check, {},
         "端末の録画データを確認できません。USBケーブルをつなぎ直し、もう一度「接続」を押してください。"},
        {DeviceFailure::data_read, {},
         "端末の録画データを読み込めません。録画の保存が終わってから、もう一度「接続」を押してください。"},
        {DeviceFailure::other_site, {}, "録画識別子と事業所の設定が一致しません。管理者に確認してください。"},
        {DeviceFailure::id_not_saved, {}, "録画識別子を端末へ保存できませんでした。管理者に確認してください。"},
    };
    test::expect_every_sentence(sentences, DeviceFailure::id_not_saved);
}
