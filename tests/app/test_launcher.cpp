#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kestrova_build_settings.h"
#include "recording/import_lock.h"
#include "session/workspace.h"
#include "test_support.h"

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

// The variables through which Qt would find a window system: without them there is none.
const std::vector<std::string> NO_DISPLAY = {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};

TEST(Launcher, DesktopModeStartsTheWindowOnlyWhenItCan) {
    // Unknown first arguments start the desktop. A second instance stops at the workspace (held
    // here by this test), after the legacy login files are gone, with the lock's message in the
    // diagnostic output and in a message box that waits for the user.
    test::TempDir dir;
    const fs::path settings = dir / "config" / "kestrova-import";
    fs::create_directories(settings);
    fs::create_directories(dir / "tmp");
    WorkWorkspace held(workspace_root_in(fs::canonical(dir / "tmp")));
    const std::vector<std::string> env = {"/usr/bin/env", "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                          "TMPDIR=" + (dir / "tmp").string(), "QT_QPA_PLATFORM=offscreen"};
    auto expect_refusal_shown = [&](const std::vector<std::string>& mode, const std::string& message) {
        auto args = env;
        args.push_back(PROGRAM);
        args.insert(args.end(), mode.begin(), mode.end());
        test::ChildProcess child(args);
        EXPECT_TRUE(child.wait_for_output(message, std::chrono::seconds(30))) << child.output();
        EXPECT_FALSE(child.wait(std::chrono::milliseconds(300))) << "no message box waited: " << child.output();
    };
    for (const auto& mode : std::vector<std::vector<std::string>>{{}, {"--bogus"}, {"x", "--cli"}}) {
        test::write_file(settings / "site.json", "{}");
        test::write_file(settings / "session.json", "{}");
        expect_refusal_shown(mode, sentence(StagingFailure::busy));
        EXPECT_FALSE(fs::exists(settings / "site.json"));
        EXPECT_FALSE(fs::exists(settings / "session.json"));
    }
    // A legacy file that cannot be removed ends the start before any window.
    fs::create_directories(settings / "session.json" / "inside");
    expect_refusal_shown({}, "以前のログイン設定を削除できません。保存先を確認してください。");
}

TEST(Launcher, WithoutADisplayTheDesktopSaysSoInOneSentence) {
    test::TempDir dir;
    const fs::path settings = dir / "config" / "kestrova-import";
    fs::create_directories(settings);
    fs::create_directories(dir / "tmp");
    test::write_file(settings / "session.json", "{}");
    std::vector<std::string> args = {"/usr/bin/env"};
    args.insert(args.end(), NO_DISPLAY.begin(), NO_DISPLAY.end());
    args.insert(args.end(), {"XDG_CONFIG_HOME=" + (dir / "config").string(), "TMPDIR=" + (dir / "tmp").string(), PROGRAM});
    auto r = test::run_process(args, {}, std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_EQ(r.output, "画面に接続できないため、ウィンドウを開けません。\n");
    // Nothing of the desktop ran: no workspace, the settings as they were.
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    EXPECT_TRUE(fs::exists(settings / "session.json"));
}

TEST(Launcher, HelpAndVersionAnswerWithoutAWindow) {
    // Without a display, and with one: the window would never let the process end by itself.
    test::TempDir dir;
    const fs::path settings = dir / "config" / "kestrova-import";
    fs::create_directories(settings);
    fs::create_directories(dir / "tmp");
    test::write_file(settings / "session.json", "{}");
    const std::vector<std::string> folders = {"XDG_CONFIG_HOME=" + (dir / "config").string(),
                                              "TMPDIR=" + (dir / "tmp").string()};
    for (const bool display : {false, true}) {
        SCOPED_TRACE(display ? "offscreen display" : "no display");
        auto run = [&](const std::vector<std::string>& program_args) {
            std::vector<std::string> args = {"/usr/bin/env"};
            args.insert(args.end(), NO_DISPLAY.begin(), NO_DISPLAY.end());
            args.insert(args.end(), folders.begin(), folders.end());
            if (display) args.push_back("QT_QPA_PLATFORM=offscreen");
            args.push_back(PROGRAM);
            args.insert(args.end(), program_args.begin(), program_args.end());
            return test::run_process(args, {}, std::chrono::seconds(30));
        };
        for (const std::string flag : {"--help", "-h"}) {
            SCOPED_TRACE(flag);
            auto help = run({flag});
            EXPECT_EQ(help.exit_code, 0) << help.output;
            // The modes, and the options of each as its own parser takes them, in Japanese.
            for (const char* text :
                 {"使い方: kestrova-importer [--diagnostic-output ファイル] [モード] [モードの引数]",
                  "モードを付けずに起動すると、デスクトップのウィンドウを開きます", "--version",
                  "モード --cli:", "端末の録画をUSBでPCに取り込みます。", "--site-id", "完了後に保存先を開く",
                  "モード --e2-debug:", "Dravo E2の実機状態を診断します。", "--wait SECONDS",
                  "モード --check-media:", "このPCのマルチメディア機能で、動画ファイルの映像と音声を再生できるか確認します。",
                  "確認する動画ファイル", "モード --check-runtime:",
                  "同梱のADB・ロゴ・証明書と、KestrovaへのHTTPS接続を確認します。"})
                EXPECT_NE(help.output.find(text), std::string::npos) << text << "\n" << help.output;
            EXPECT_EQ(help.output.find("Checks that"), std::string::npos) << help.output;
            EXPECT_EQ(help.output.find("media file"), std::string::npos) << help.output;
        }
        auto version = run({"--version"});
        EXPECT_EQ(version.exit_code, 0);
        EXPECT_EQ(version.output, "kestrova-importer " + std::string(build::PROGRAM_VERSION) + "\n");
        // Through the diagnostic output, like any mode.
        const fs::path log = dir / (display ? "version-display.log" : "version.log");
        auto logged = run({"--diagnostic-output", log.string(), "--version"});
        EXPECT_EQ(logged.exit_code, 0);
        EXPECT_EQ(logged.output, "");
        EXPECT_EQ(test::read_file(log), version.output);
    }
    // The desktop never started: no workspace, the legacy file untouched.
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    EXPECT_TRUE(fs::exists(settings / "session.json"));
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
