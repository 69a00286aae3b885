// The .deb that scripts/package.sh builds from a release tree, as a fresh Debian 12 machine
// would take it: its dependencies resolved from the archive for a system with nothing installed,
// lintian's verdict, its files unpacked into a folder that stands for the root, and the
// installed copy run through its /usr/bin link in a bubblewrap sandbox over this system that
// has its own hosts file (and, where a test says so, its own trust store, /tmp or user).

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QImage>
#include <QString>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "fake_service.h"
#include "kestrova_build_settings.h"
#include "platform/platform.h"
#include "production_stand_in.h"
#include "session/workspace.h"
#include "test_support.h"

using namespace kestrova;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path TREE = PACKAGE_TREE;
using test::PRODUCTION_HOST;
const fs::path INSTALL_DIR = "usr/lib/kestrova-importer";
// The trust store the package relies on, Debian's ca-certificates.
const fs::path SYSTEM_STORE = SYSTEM_CA_BUNDLE;
const std::string NO_DISPLAY_SENTENCE = "画面に接続できないため、ウィンドウを開けません。\n";
const fs::path PACKAGE_DIR = INSTALL_DIR / "kestrova_import";
// The pictures, among the shared data; the package directory links to them.
const fs::path ASSETS_DIR = "usr/share/kestrova-importer/assets";
const std::string HELP_DESCRIPTION = "端末の録画をUSBでPCに取り込みます。";

std::vector<int> icon_sizes() {
    std::vector<int> sizes;
    std::istringstream in(ICON_SIZES);
    for (int size; in >> size;) sizes.push_back(size);
    return sizes;
}

fs::path the_deb() {
    std::vector<fs::path> debs;
    for (const auto& entry : fs::directory_iterator(TREE)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("kestrova-importer_") && name.ends_with(".deb")) debs.push_back(entry.path());
    }
    if (debs.size() != 1) throw std::runtime_error("expected one kestrova-importer_*.deb in " + TREE.string());
    return debs.front();
}

std::string checked_output(const std::vector<std::string>& argv) {
    test::ProcessResult r = test::run_process(argv);
    if (r.exit_code != 0) throw std::runtime_error(argv.front() + " failed: " + r.output);
    return r.output;
}

// CMake wraps the lines of its warnings.
std::string spaces_collapsed(const std::string& text) { return std::regex_replace(text, std::regex(R"(\s+)"), " "); }

std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// Package names in a Depends field, without versions or alternatives' separators.
std::set<std::string> package_names(const std::string& depends) {
    std::set<std::string> names;
    const std::regex name(R"((?:^|[,|])\s*([a-z0-9][a-z0-9+.-]+))");
    for (auto it = std::sregex_iterator(depends.begin(), depends.end(), name); it != std::sregex_iterator(); ++it)
        names.insert((*it)[1]);
    return names;
}

std::string version_answered_by(const fs::path& adb) {
    std::smatch match;
    const std::string output = checked_output({adb.string(), "version"});
    if (!std::regex_search(output, match, std::regex(R"(Version (\d+\.\d+\.\d+))")))
        throw std::runtime_error(adb.string() + " names no version: " + output);
    return match[1];
}

// Takes the first TLS record of each connection to 127.0.0.1:443 and closes the connection:
// a server that the program reaches but has no certificate to show.
class TlsHelloCatcher {
public:
    TlsHelloCatcher() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(443);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1:443");
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsHelloCatcher() {
        ::shutdown(listener_, SHUT_RDWR);  // ends the accept below
        thread_.join();
        ::close(listener_);
    }
    TlsHelloCatcher(const TlsHelloCatcher&) = delete;
    TlsHelloCatcher& operator=(const TlsHelloCatcher&) = delete;

    std::vector<std::string> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    void serve() {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string record = first_record(client);
            ::close(client);
            std::lock_guard lock(mutex_);
            records_.push_back(std::move(record));
        }
    }

    // A record is a 5-byte header whose last two bytes give the length of what follows.
    static std::string first_record(int client) {
        std::string bytes;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            if (bytes.size() >= 5) {
                const std::size_t length = (static_cast<unsigned char>(bytes[3]) << 8) | static_cast<unsigned char>(bytes[4]);
                if (bytes.size() >= 5 + length) return bytes.substr(0, 5 + length);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd waiting{client, POLLIN, 0};
            if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0) return bytes;
            char buffer[4096];
            const ssize_t got = ::read(client, buffer, sizeof buffer);
            if (got <= 0) return bytes;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
    }

    int listener_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> records_;
};

TEST(DebPackage, ControlFieldsAndWhatAFreshSystemInstallsForIt) {
    const fs::path deb = the_deb();
    EXPECT_EQ(trimmed(checked_output({"dpkg-deb", "-f", deb.string(), "Package"})), "kestrova-importer");
    EXPECT_EQ(trimmed(checked_output({"dpkg-deb", "-f", deb.string(), "Version"})), build::PROGRAM_VERSION);
    EXPECT_EQ(trimmed(checked_output({"dpkg-deb", "-f", deb.string(), "Architecture"})),
              trimmed(checked_output({"dpkg", "--print-architecture"})));

    // What the program and its adb link, found by dpkg-shlibdeps, and what Qt loads as plugins
    // (the ffmpeg media backend is in libqt6multimedia6) or the window needs for Japanese text.
    const std::vector<std::string> needed{
        "libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6svg6", "libqt6multimedia6", "libqt6multimediawidgets6",
        "libcurl4", "libssl3", "libpulse0", "fonts-noto-cjk", "ca-certificates",
        "android-libbase", "android-libboringssl", "android-libcutils", "android-liblog", "libusb-1.0-0"};
    const auto depends = package_names(checked_output({"dpkg-deb", "-f", deb.string(), "Depends"}));
    for (const auto& name : needed) EXPECT_TRUE(depends.contains(name)) << name;
    // Debian's udev rules for Android devices, so that a plain user reaches a phone over USB.
    const auto recommends = package_names(checked_output({"dpkg-deb", "-f", deb.string(), "Recommends"}));
    EXPECT_TRUE(recommends.contains("android-sdk-platform-tools-common"));

    // apt resolves the package for a system on which nothing is installed yet, from Debian's
    // archive alone; the caches are left out so this machine's own stay as they are.
    test::TempDir dir;
    test::write_file(dir / "status", "");
    test::ProcessResult plan = test::run_process(
        {"apt-get", "install", "--simulate", "--no-install-recommends", "-o", "Dir::State::status=" + (dir / "status").string(),
         "-o", "Dir::Cache::pkgcache=", "-o", "Dir::Cache::srcpkgcache=", deb.string()});
    ASSERT_EQ(plan.exit_code, 0) << plan.output;
    std::set<std::string> installed;
    const std::regex inst(R"(^Inst (\S+) )");
    std::istringstream lines(plan.output);
    for (std::string line; std::getline(lines, line);)
        if (std::smatch m; std::regex_search(line, m, inst)) installed.insert(m[1]);
    EXPECT_TRUE(installed.contains("kestrova-importer")) << plan.output;
    for (const auto& name : needed) EXPECT_TRUE(installed.contains(name)) << name;
}

TEST(DebPackage, LintianFindsNothingButItsReasonedOverride) {
    // Its own complaint about running as root goes to standard error, kept apart.
    auto lintian = [](const std::vector<std::string>& options) {
        std::vector<std::string> argv{"lintian", "--pedantic", "--display-info"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(the_deb().string());
        auto child = std::make_unique<test::ChildProcess>(argv, test::ChildOptions{.separate_errors = true});
        const test::ChildExit exit = child->finish(std::chrono::minutes(2));
        return std::pair{exit.exit_code, child->output()};
    };
    const auto [strict_exit, strict] = lintian({"--fail-on", "error,warning,info,pedantic"});
    EXPECT_EQ(strict_exit, 0) << strict;
    EXPECT_EQ(strict, "");

    // The one override (the adb's RUNPATH, as Debian's adb package has it), with its reason.
    const auto [shown_exit, shown] = lintian({"--show-overrides", "--fail-on", "none"});
    EXPECT_EQ(shown_exit, 0) << shown;
    std::vector<std::string> lines;
    std::istringstream in(shown);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 2u) << shown;
    EXPECT_TRUE(lines.back().starts_with("O: kestrova-importer: custom-library-search-path RUNPATH /usr/lib/")) << shown;
    EXPECT_TRUE(lines.back().ends_with("[" + (PACKAGE_DIR / "runtime/adb").string() + "]")) << shown;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("N: ")) << shown;
}

TEST(PackageSettings, InstallStopsBeforeCopyingAnAdbTheCheckWouldRefuse) {
    struct Case {
        std::string setting, configure_says, install_says;
    };
    const std::vector<Case> cases{
        {"-DKESTROVA_EXPECTED_ADB_VERSION=0.0.1", "KESTROVA_EXPECTED_ADB_VERSION is 0.0.1, but the adb to install",
         "The runtime check expects adb 0.0.1"},
        {"-DKESTROVA_PACKAGED_ADB=/nonexistent/adb", "/nonexistent/adb does not answer `version` with a version",
         "No adb to install"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        test::TempDir dir;
        test::ProcessResult configured =
            test::run_process({CMAKE_COMMAND_PATH, "-S", SOURCE_DIR, "-B", (dir / "tree").string(), "-G", "Ninja", c.setting});
        ASSERT_EQ(configured.exit_code, 0) << configured.output;
        EXPECT_NE(spaces_collapsed(configured.output).find(c.configure_says), std::string::npos) << configured.output;
        test::ProcessResult install =
            test::run_process({CMAKE_COMMAND_PATH, "--install", (dir / "tree").string(), "--prefix", (dir / "root").string()});
        EXPECT_NE(install.exit_code, 0);
        EXPECT_NE(install.output.find(c.install_says), std::string::npos) << install.output;
        EXPECT_FALSE(fs::exists(dir / "root"));
    }
}

class InstalledPackage : public testing::Test {
protected:
    void SetUp() override {
        deb_ = the_deb();
        checked_output({"dpkg-deb", "-x", deb_.string(), root_.string()});
    }

    // The sandbox in which the unpacked copy is started as `kestrova-importer`, with its usr/bin
    // first on the search path, through the package's own link, and the production host sent to
    // this test's own loopback.
    test::Sandbox sandbox(const std::vector<std::pair<std::string, std::string>>& env = {}) {
        test::Sandbox sandbox = test::production_sandbox(dir_ / "hosts");
        sandbox.env = {{"PATH", (root_ / "usr/bin").string() + ":/usr/bin:/bin"}, {"HOME", dir_.path().string()}};
        sandbox.env.insert(sandbox.env.end(), env.begin(), env.end());
        if (store_) sandbox.binds.emplace_back(*store_, fs::canonical(SYSTEM_STORE));
        return sandbox;
    }

    test::ProcessResult run_installed(const std::vector<std::string>& args,
                                      const std::vector<std::pair<std::string, std::string>>& env = {}) {
        std::vector<std::string> argv{"kestrova-importer"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_in_sandbox(sandbox(env), argv);
    }

    // From now on the sandbox's system trusts what `store` holds instead of this machine's store.
    // A link cannot be mounted onto (bubblewrap 0.12): the bind goes onto the file it leads to.
    void use_system_store(const fs::path& store) { store_ = store; }

    fs::path installed(const fs::path& relative) const { return root_ / relative; }

    test::TempDir dir_;
    fs::path root_ = dir_ / "root";
    fs::path deb_;
    std::optional<fs::path> store_;
};

TEST_F(InstalledPackage, FilesSitWhereTheProgramLooksForThem) {
    // Every file of the package, and nothing else.
    // No certificate bundle of its own: the system's store is trusted.
    std::set<std::string> expected{
        (INSTALL_DIR / "kestrova-importer").string(),
        (PACKAGE_DIR / "runtime/adb").string(),
        (PACKAGE_DIR / "runtime/runtime-manifest.json").string(),
        "usr/bin/kestrova-importer",
        "usr/share/applications/kestrova-importer.desktop",
        "usr/share/metainfo/jp.kestrova.importer.metainfo.xml",
        "usr/share/man/man1/kestrova-importer.1.gz",
        "usr/share/doc/kestrova-importer/copyright",
        "usr/share/doc/kestrova-importer/changelog.gz",
        "usr/share/lintian/overrides/kestrova-importer",
    };
    // The icons' licence is in the copyright file instead.
    const fs::path assets = SOURCE_ASSETS;
    auto installed_asset = [](const fs::directory_entry& entry) {
        return entry.is_regular_file() && entry.path().filename() != "LICENSE";
    };
    expected.insert((PACKAGE_DIR / "assets").string());
    for (const auto& entry : fs::recursive_directory_iterator(assets))
        if (installed_asset(entry)) expected.insert((ASSETS_DIR / entry.path().lexically_relative(assets)).string());
    for (int size : icon_sizes())
        expected.insert("usr/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                        "/apps/kestrova-importer.png");
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root_))
        if (!entry.is_directory() || entry.is_symlink()) found.insert(entry.path().lexically_relative(root_).string());
    EXPECT_EQ(found, expected);
    for (const auto& entry : fs::recursive_directory_iterator(assets)) {
        if (!installed_asset(entry)) continue;
        EXPECT_EQ(test::read_file(installed(PACKAGE_DIR / "assets" / entry.path().lexically_relative(assets))),
                  test::read_file(entry.path()))
            << entry.path();
    }

    // The adb itself, as Debian ships it, not a link back to it.
    const fs::path adb = installed(PACKAGE_DIR / "runtime/adb");
    EXPECT_FALSE(fs::is_symlink(adb));
    EXPECT_EQ(test::mode_of(adb), 0755u);
    EXPECT_EQ(test::read_file(adb), test::read_file(PACKAGED_ADB));
    EXPECT_EQ(test::mode_of(installed(INSTALL_DIR / "kestrova-importer")), 0755u);

    // The manifest vouches for the logo that is installed.
    const std::string logo = test::read_file(installed(PACKAGE_DIR / "assets/kestrova.png"));
    EXPECT_EQ(test::read_file(installed(PACKAGE_DIR / "runtime/runtime-manifest.json")),
              "{\"app_icon_sha256\": \"" + crypto::sha256_hex(logo) + "\"}\n");

    // The links lead within the same root: the one on the search path to the executable, the
    // package directory's to the pictures.
    const fs::path link = installed("usr/bin/kestrova-importer");
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ((fs::path("usr/bin") / fs::read_symlink(link)).lexically_normal(), INSTALL_DIR / "kestrova-importer");
    const fs::path assets_link = installed(PACKAGE_DIR / "assets");
    ASSERT_TRUE(fs::is_symlink(assets_link));
    EXPECT_EQ((PACKAGE_DIR / fs::read_symlink(assets_link)).lexically_normal(), ASSETS_DIR);

    // Owned by root, whoever built it.
    std::istringstream listing(checked_output({"dpkg-deb", "-c", deb_.string()}));
    for (std::string line; std::getline(listing, line);) EXPECT_NE(line.find(" root/root "), std::string::npos) << line;
}

TEST_F(InstalledPackage, AnInstallWithPrefixUsrLandsWhereThePackageDoes) {
    const fs::path staged = dir_ / "staged";
    checked_output({CMAKE_COMMAND_PATH, "--install", TREE.string(), "--prefix", (staged / "usr").string()});
    auto paths_in = [](const fs::path& top) {
        std::set<std::string> paths;
        for (const auto& entry : fs::recursive_directory_iterator(top))
            paths.insert(entry.path().lexically_relative(top).string());
        return paths;
    };
    EXPECT_EQ(paths_in(staged), paths_in(root_));
    EXPECT_EQ(fs::read_symlink(staged / "usr/bin/kestrova-importer"), fs::read_symlink(installed("usr/bin/kestrova-importer")));
}

TEST_F(InstalledPackage, CopyrightNamesEveryBundledPartAndItsLicence) {
    const std::string copyright = test::read_file(installed("usr/share/doc/kestrova-importer/copyright"));
    // Each file of the package lies under a paragraph that names its licence, and the licence's
    // text is there (or, for Apache-2.0, the one Debian keeps in common-licenses).
    for (const fs::path& files : {fs::path("*"), INSTALL_DIR / "kestrova-importer", PACKAGE_DIR / "runtime/adb",
                                  ASSETS_DIR / "lucide/*"})
        EXPECT_NE(copyright.find("\nFiles: " + files.string() + "\n"), std::string::npos) << files;
    for (const std::string licence : {"LicenseRef-proprietary", "Expat", "BSD-3-clause", "ISC", "Apache-2.0"})
        EXPECT_NE(copyright.find("\nLicense: " + licence + "\n"), std::string::npos) << licence;
    EXPECT_NE(copyright.find("/usr/share/common-licenses/Apache-2.0"), std::string::npos);
    // The version of the adb carried, as dpkg names its source.
    EXPECT_TRUE(std::regex_search(copyright, std::regex(R"(Debian's adb, source package android-platform-tools \S+)")))
        << copyright;
    EXPECT_NE(copyright.find("lucide-static 1.94.0"), std::string::npos);
}

TEST_F(InstalledPackage, ManualPageRendersAsManShowsIt) {
    test::ProcessResult page = test::run_process({"/usr/bin/env", "MANWIDTH=80", "LC_ALL=C.UTF-8", "man", "--warnings",
                                                  "-M", installed("usr/share/man").string(), "kestrova-importer"});
    EXPECT_EQ(page.exit_code, 0) << page.output;
    for (const char* text : {"KESTROVA-IMPORTER(1)", "NAME", "kestrova-importer - import recordings", "--check-runtime",
                             "--diagnostic-output file", "~/.config/kestrova-import/", "plugdev"})
        EXPECT_NE(page.output.find(text), std::string::npos) << text << "\n" << page.output;
    EXPECT_EQ(page.output.find("warning"), std::string::npos) << page.output;
}

TEST_F(InstalledPackage, DesktopEntryAndThemeIcons) {
    const fs::path entry = installed("usr/share/applications/kestrova-importer.desktop");
    test::ProcessResult valid = test::run_process({"desktop-file-validate", entry.string()});
    EXPECT_EQ(valid.exit_code, 0) << valid.output;
    EXPECT_EQ(valid.output, "");
    // What software centres list, for the same entry; no network: its address is not fetched.
    const fs::path metainfo = installed("usr/share/metainfo/jp.kestrova.importer.metainfo.xml");
    test::ProcessResult listed =
        test::run_process({"appstreamcli", "validate", "--pedantic", "--no-net", "--no-color", metainfo.string()});
    EXPECT_EQ(listed.exit_code, 0) << listed.output;
    EXPECT_EQ(listed.output, "\u2714 Validation was successful.\n") << listed.output;
    const std::string listing = test::read_file(metainfo);
    EXPECT_NE(listing.find("<launchable type=\"desktop-id\">kestrova-importer.desktop</launchable>"), std::string::npos);
    EXPECT_NE(listing.find("<release version=\"" + std::string(build::PROGRAM_VERSION) + "\""), std::string::npos);
    const std::string text = test::read_file(entry);
    for (const std::string line : {"Name=Kestrova Importer", "Name[ja]=", "Exec=kestrova-importer", "Icon=kestrova-importer"})
        EXPECT_NE(text.find("\n" + line), std::string::npos) << line;

    for (int size : icon_sizes()) {
        const fs::path icon = installed("usr/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                                        "/apps/kestrova-importer.png");
        const QImage image(QString::fromStdString(icon.string()));
        EXPECT_EQ(image.width(), size) << icon;
        EXPECT_EQ(image.height(), size) << icon;
    }
}

TEST_F(InstalledPackage, CommandLineHelpThroughTheLinkInJapanese) {
    test::ProcessResult help = run_installed({"--cli", "--help"});
    EXPECT_EQ(help.exit_code, 0) << help.output;
    EXPECT_NE(help.output.find(HELP_DESCRIPTION), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("kestrova-importer --cli"), std::string::npos) << help.output;
}

TEST_F(InstalledPackage, HelpAndVersionWithoutADisplayAndTheDesktopSaysWhyItCannotStart) {
    auto run = [&](std::vector<std::string> args) {
        // env -u: an empty DISPLAY is not the same as none for every library.
        args.insert(args.begin(), {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", "kestrova-importer"});
        return test::run_in_sandbox(sandbox({{"TMPDIR", dir_.path().string()}}), args, std::chrono::seconds(60));
    };
    test::ProcessResult help = run({"--help"});
    EXPECT_EQ(help.exit_code, 0) << help.output;
    for (const char* text : {"使い方: kestrova-importer", "モード --cli:", "モード --e2-debug:", "モード --check-media:",
                             "モード --check-runtime:", "--version"})
        EXPECT_NE(help.output.find(text), std::string::npos) << text << "\n" << help.output;
    EXPECT_EQ(run({"-h"}).output, help.output);
    test::ProcessResult version = run({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.output, "kestrova-importer " + std::string(build::PROGRAM_VERSION) + "\n");
    test::ProcessResult desktop = run({});
    EXPECT_EQ(desktop.exit_code, 1);
    EXPECT_EQ(desktop.output, NO_DISPLAY_SENTENCE);
    EXPECT_FALSE(fs::exists(workspace_root_in(dir_.path())));
}

TEST_F(InstalledPackage, TwoUsersEachOpenTheWindowOnOneMachine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the window as a second user";
    constexpr uid_t OTHER = 65534;  // nobody
    // One temporary folder that both share, as users share /tmp, and for each user a home and
    // a runtime folder of their own, as a login gives them.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const fs::path shared_tmp = dir_ / "tmp";
    fs::create_directories(shared_tmp);
    fs::permissions(shared_tmp, fs::perms::all | fs::perms::sticky_bit);
    struct User {
        uid_t uid;
        fs::path home, runtime;
    };
    const std::vector<User> users = {{0, dir_ / "home-root", dir_ / "run-root"},
                                     {OTHER, dir_ / "home-other", dir_ / "run-other"}};
    std::vector<std::unique_ptr<test::ChildProcess>> windows;
    for (const User& user : users) {
        for (const fs::path& own : {user.home, user.runtime}) {
            fs::create_directories(own);
            fs::permissions(own, fs::perms::owner_all);
            ASSERT_EQ(::chown(own.c_str(), user.uid, user.uid), 0);
        }
        test::Sandbox box = sandbox({{"HOME", user.home.string()},
                                     {"XDG_RUNTIME_DIR", user.runtime.string()},
                                     {"TMPDIR", shared_tmp.string()},
                                     {"QT_QPA_PLATFORM", "offscreen"}});
        std::vector<std::string> argv;
        if (user.uid != 0)
            argv = {"setpriv", "--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.uid),
                    "--clear-groups", "--"};
        argv.push_back("kestrova-importer");
        windows.push_back(std::make_unique<test::ChildProcess>(test::sandbox_command(box, argv),
                                                               test::ChildOptions{.own_process_group = true}));

        // Its window holds a work area of its own, owner-only, while the window before it stays open.
        const fs::path root = shared_tmp / ("Kestrova-Import-Cache-" + std::to_string(user.uid));
        // Probed without creating anything in the user's work area.
        auto holds_its_work_area = [&] {
            const int fd = ::open((root / "import.lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return false;
            const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            ::close(fd);
            return held;
        };
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!holds_its_work_area() && windows.back()->running() && Clock::now() < deadline) {
            windows.back()->wait(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(holds_its_work_area()) << "user " << user.uid << ": " << windows.back()->output();
        struct stat st {};
        ASSERT_EQ(::lstat(root.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user.uid);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        for (const auto& window : windows) EXPECT_TRUE(window->running()) << window->output();
    }
    EXPECT_EQ(test::names_in(shared_tmp),
              (std::vector<std::string>{"Kestrova-Import-Cache-0", "Kestrova-Import-Cache-65534"}));
}

TEST_F(InstalledPackage, RuntimeCheckReachesTheLoginBoundaryWithTheSystemStore) {
    // The program connects only once adb, its version, the logo and the bundle have passed, and
    // no server here holds a certificate that a public authority signed.
    TlsHelloCatcher service;
    const auto start = Clock::now();
    test::ProcessResult run = run_installed({"--check-runtime"});
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output, test::RUNTIME_CHECK_FAILURE_LINE);

    const auto records = service.records();
    ASSERT_EQ(records.size(), 1u);
    const std::string& hello = records.front();
    ASSERT_GT(hello.size(), 5u);
    EXPECT_EQ(hello[0], '\x16');  // handshake
    EXPECT_EQ(hello[5], '\x01');  // ClientHello
    EXPECT_NE(hello.find(PRODUCTION_HOST), std::string::npos) << "server name";
}

TEST_F(InstalledPackage, TrustsExactlyTheSystemStore) {
    test::FakeService service(test::production_service_options());
    auto sessions = [&] { return service.requests(test::Endpoint::auth_session_get); };
    const std::string system_store = test::read_file(SYSTEM_STORE);
    const fs::path store = dir_ / "ca-certificates.crt";

    // The system's store with the stand-in's authority added, as update-ca-certificates would:
    // every step passes, and the adb version the check expects is the one the packaged adb answers.
    test::write_file(store, system_store + test::read_file(service.ca_file()));
    use_system_store(store);
    test::ProcessResult passed = run_installed({"--check-runtime"});
    EXPECT_EQ(passed.exit_code, 0) << passed.output;
    EXPECT_EQ(passed.output,
              test::runtime_check_success_line(version_answered_by(installed(PACKAGE_DIR / "runtime/adb"))));
    ASSERT_EQ(sessions().size(), 1u);
    EXPECT_EQ(sessions()[0].header("Host").value_or(""), PRODUCTION_HOST);
    EXPECT_EQ(sessions()[0].status, 401);

    // A release build takes no bundle from the environment.
    test::write_file(store, system_store);
    test::ProcessResult steered = run_installed({"--check-runtime"}, {{"KESTROVA_CA_BUNDLE", service.ca_file().string()}});
    EXPECT_EQ(steered.exit_code, 1);
    EXPECT_EQ(steered.output, test::RUNTIME_CHECK_FAILURE_LINE);

    // The authority removed from the store again: the same package refuses the same server.
    test::ProcessResult refused = run_installed({"--check-runtime"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.output, test::RUNTIME_CHECK_FAILURE_LINE);
    EXPECT_EQ(sessions().size(), 1u);
}

}  // namespace
