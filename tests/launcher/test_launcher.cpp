#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"
#include "workspace.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {
const std::string PROGRAM = KESTROVA_EXECUTABLE;
}

TEST(Launcher, DiagnosticOutputIsPrivateAndNeverReused) {
    test::TempDir dir;
    const std::string log = (dir / "out.log").string();
    auto first = test::run_process({PROGRAM, "--diagnostic-output", log, "--cli", "--help"});
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(first.output, "");  // everything went to the file
    std::string written = test::read_file(log);
    EXPECT_NE(written.find("端末の録画をUSBでPCに取り込みます。"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto again = test::run_process({PROGRAM, "--diagnostic-output", log, "--cli", "--help"});
    EXPECT_EQ(again.exit_code, 2);
    EXPECT_EQ(again.output, "");
    EXPECT_EQ(test::read_file(log), written);  // neither overwritten nor appended to

    for (const auto& args : std::vector<std::vector<std::string>>{
             {PROGRAM, "--diagnostic-output"},
             {PROGRAM, "--diagnostic-output", (dir / "missing/dir/out.log").string(), "--cli"}}) {
        auto r = test::run_process(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.output, "");
    }
    fs::create_symlink(dir / "target.log", dir / "link.log");
    auto via_link = test::run_process({PROGRAM, "--diagnostic-output", (dir / "link.log").string(), "--cli", "--help"});
    EXPECT_EQ(via_link.exit_code, 2);
    EXPECT_FALSE(fs::exists(dir / "target.log"));
}

TEST(Launcher, ModeDispatch) {
    test::TempDir dir;
    // Only the very first argument is the launcher's; after --cli it belongs to the import's parser.
    auto handed_on = test::run_process({PROGRAM, "--cli", "--diagnostic-output", (dir / "x").string()});
    EXPECT_EQ(handed_on.exit_code, 2);
    EXPECT_FALSE(fs::exists(dir / "x"));
    EXPECT_NE(handed_on.output.find("--diagnostic-output"), std::string::npos);

    auto help = test::run_process({PROGRAM, "--cli", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* text : {"保存先フォルダ", "ADB の実行ファイル", "撮影アプリのパッケージ",
                             "取り込むクリップ名を1つに限定（例: rec-20260910T185832.079Z）", "匿名の事業所ID",
                             "完了後に保存先を開く"})
        EXPECT_NE(help.output.find(text), std::string::npos) << text;

    auto bad_package = test::run_process({PROGRAM, "--cli", "--package", "io.other"});
    EXPECT_EQ(bad_package.exit_code, 2);

}

TEST(Launcher, DesktopModeStartsTheWindowOnlyWhenItCan) {
    // Unknown first arguments start the desktop. A second instance ends at once with the lock's
    // message (the workspace here is held by this test), after the legacy login files are gone.
    test::TempDir dir;
    const fs::path settings = dir / "config" / "kestrova-import";
    fs::create_directories(settings);
    fs::create_directories(dir / "tmp");
    WorkWorkspace held(fs::canonical(dir / "tmp") / "Kestrova-Import-Cache");
    const std::vector<std::string> env = {"/usr/bin/env", "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                          "TMPDIR=" + (dir / "tmp").string(), "QT_QPA_PLATFORM=offscreen"};
    for (const auto& mode : std::vector<std::vector<std::string>>{{}, {"--bogus"}, {"x", "--cli"}}) {
        test::write_file(settings / "site.json", "{}");
        test::write_file(settings / "session.json", "{}");
        auto args = env;
        args.push_back(PROGRAM);
        args.insert(args.end(), mode.begin(), mode.end());
        auto r = test::run_process(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.output.find("このPCでは、別のウィンドウで取り込みかアップロードを実行しています。"), std::string::npos)
            << r.output;
        EXPECT_FALSE(fs::exists(settings / "site.json"));
        EXPECT_FALSE(fs::exists(settings / "session.json"));
    }
    // A legacy file that cannot be removed ends the start before any window.
    fs::create_directories(settings / "session.json" / "inside");
    auto args = env;
    args.push_back(PROGRAM);
    auto r = test::run_process(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("以前のログイン設定を削除できません。保存先を確認してください。"), std::string::npos) << r.output;
}

TEST(Launcher, MissingStandardStreamsDoNotBreakWriting) {
    // Standard output and error closed: the program must still run and exit normally.
    auto r = test::run_process({"/bin/sh", "-c", "\"$0\" --cli --help >&- 2>&-; echo rc=$?", PROGRAM});
    EXPECT_EQ(r.output, "rc=0\n");
}

TEST(Launcher, DiagnosticOutputCatchesBothStreamsWhicheverStartedClosed) {
    // A process started without a standard stream gets the new file as that descriptor; the
    // redirect must still send standard output (the help) and standard error (a usage error)
    // to the file, and keep it open.
    for (const std::string closed : {"<&-", ">&-", "2>&-", ">&- 2>&-", "<&- >&- 2>&-"}) {
        SCOPED_TRACE(closed);
        test::TempDir dir;
        const std::string help_log = (dir / "help.log").string(), error_log = (dir / "error.log").string();
        auto help = test::run_process(
            {"/bin/sh", "-c", "\"$0\" --diagnostic-output \"$1\" --cli --help " + closed + "; echo rc=$?", PROGRAM, help_log});
        EXPECT_EQ(help.output, "rc=0\n");
        EXPECT_NE(test::read_file(help_log).find("端末の録画をUSBでPCに取り込みます。"), std::string::npos);
        auto error = test::run_process({"/bin/sh", "-c",
                                        "\"$0\" --diagnostic-output \"$1\" --cli --no-such-option " + closed + "; echo rc=$?",
                                        PROGRAM, error_log});
        EXPECT_EQ(error.output, "rc=2\n");
        EXPECT_NE(test::read_file(error_log).find("--no-such-option"), std::string::npos);
    }
}
