// The runtime check run as an installed program would be: the built executable in a
// temporary package of its own, run in a bubblewrap sandbox whose hosts file sends the
// production host to this test process's private loopback, where the stand-in service
// answers over TLS on port 443 with a test authority.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QColor>
#include <QImage>
#include <QString>
#include <gtest/gtest.h>

#include "app/runtime_check.h"
#include "base/crypto.h"
#include "fake_service.h"
#include "kestrova_build_settings.h"
#include "platform/platform.h"
#include "production_stand_in.h"
#include "service/site.h"
#include "test_certificates.h"
#include "test_support.h"

using namespace kestrova;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string PROGRAM = KESTROVA_EXECUTABLE;
using test::PRODUCTION_HOST;
const std::string EXPECTED_VERSION = build::EXPECTED_ADB_VERSION;
// Debian's adb client, the real one on these machines ("Version 29.0.6-debian").
const std::string DEBIAN_ADB = "/usr/bin/adb";
const std::string DEBIAN_ADB_VERSION = "29.0.6";

// The bundle this build trusts: the system's store (a file of the sandbox's system) or a file
// of the package directory.
const bool SYSTEM_STORE = fs::path(build::CA_BUNDLE).is_absolute();

const std::string SUCCESS_LINE = test::runtime_check_success_line(EXPECTED_VERSION);
const std::string& FAILURE_LINE = test::RUNTIME_CHECK_FAILURE_LINE;

// Stands in for the packaged adb of the expected version (whatever version this build expects),
// so that each case can change its answer. It answers only the one argument the check may pass.
std::string adb_script(const std::string& version_line, int status = 0, bool to_stderr = false) {
    return "#!/bin/sh\n"
           "[ \"$#\" -eq 1 ] && [ \"$1\" = version ] || exit 64\n"
           "{ echo 'Android Debug Bridge version 1.0.41'; echo '" + version_line + "'; echo \"Installed as $0\"; }" +
           (to_stderr ? " >&2" : "") + "\nexit " + std::to_string(status) + "\n";
}

void write_executable(const fs::path& path, const std::string& content) {
    test::write_file(path, content);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

void write_png(const fs::path& path, int size, int compression) {
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(QColor(0x1d, 0x4e, 0x89));
    for (int i = 0; i < size; ++i) image.setPixelColor(i, i, QColor(0xf2, 0xa9, 0x00));
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG", compression)) << path;
}

// The build's own step, so that the check is tested against the manifest a build writes.
void write_manifest(const fs::path& logo, const fs::path& manifest) {
    auto r = test::run_process({CMAKE_COMMAND_PATH, "-DICON=" + logo.string(), "-DOUTPUT=" + manifest.string(), "-P",
                                MANIFEST_SCRIPT});
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

// A package that passes: the executable beside kestrova_import/ with runtime/adb,
// runtime/runtime-manifest.json and assets/kestrova.png, and the certificate bundle (in the
// package, or the file that stands for the system's store).
struct Package {
    fs::path root, program, dir, runtime, adb, manifest, logo, bundle;

    Package(const fs::path& at, const fs::path& ca_file)
        : root(at),
          program(at / "kestrova-importer"),
          dir(at / "kestrova_import"),
          runtime(dir / "runtime"),
          adb(runtime / "adb"),
          manifest(runtime / "runtime-manifest.json"),
          logo(dir / "assets" / "kestrova.png"),
          bundle(SYSTEM_STORE ? at / "system-store" / "ca-certificates.crt" : dir / build::CA_BUNDLE) {
        fs::create_directories(runtime);
        // The executable finds its package beside its own resolved path, so a link will not do.
        std::error_code ec;
        fs::create_hard_link(PROGRAM, program, ec);
        if (ec) fs::copy_file(PROGRAM, program);
        write_executable(adb, adb_script("Version " + EXPECTED_VERSION));
        write_png(logo, 1024, 50);
        write_manifest(logo, manifest);
        fs::create_directories(bundle.parent_path());
        fs::copy_file(ca_file, bundle);
    }
};

// The system's store, as the program sees it in the sandbox: the package's stand-in bound over
// it, or, when the stand-in is gone, an empty folder over its folder.
void bind_system_store(const Package& package, test::Sandbox& sandbox) {
    if (!SYSTEM_STORE) return;
    // A link cannot be mounted onto: bind onto the file it leads to.
    const fs::path store = fs::canonical(build::CA_BUNDLE);
    if (fs::exists(package.bundle)) {
        sandbox.binds.emplace_back(package.bundle, store);
    } else {
        fs::create_directories(package.root / "no-store");
        sandbox.binds.emplace_back(package.root / "no-store", store.parent_path());
    }
}

struct RunOptions {
    std::vector<std::string> launcher_args;  // before --check-runtime
    std::vector<std::pair<std::string, std::string>> env;
    bool hosts_entry = true;
};

struct CheckRun {
    int exit_code = -1;
    std::string output;
    Clock::duration elapsed{};
};

// Runs the package's executable with a hosts file of its own and an environment that
// nothing on this machine can steer.
CheckRun run_check(const Package& package, const RunOptions& options = {}) {
    test::Sandbox sandbox = test::production_sandbox(package.root / "hosts", options.hosts_entry);
    sandbox.env = {{"HOME", package.root.string()}};
    sandbox.env.insert(sandbox.env.end(), options.env.begin(), options.env.end());
    bind_system_store(package, sandbox);
    std::vector<std::string> argv{package.program.string()};
    argv.insert(argv.end(), options.launcher_args.begin(), options.launcher_args.end());
    argv.push_back("--check-runtime");
    const auto start = Clock::now();
    test::ProcessResult r = test::run_in_sandbox(sandbox, argv);
    return CheckRun{r.exit_code, r.output, Clock::now() - start};
}

std::string search_path_with(const fs::path& directory) {
    const char* path = std::getenv("PATH");
    return directory.string() + ":" + (path ? path : "/usr/bin:/bin");
}

// One way a package or its surroundings differ from a passing run, and what the check must say.
struct Case {
    std::string name;
    std::function<void(Package&, RunOptions&)> apply;
    bool passes = false;
    std::size_t session_requests = 0;  // a failed step before the last one ends the check
};

class RuntimeCheck : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file("/usr/bin/bwrap")) << "bubblewrap is needed for the hosts entry";
        if (SYSTEM_STORE) {
            ASSERT_TRUE(fs::is_regular_file(build::CA_BUNDLE)) << "the system's store is needed";
        }
        ca_dir_ = dir_ / "ca";
        fs::create_directories(ca_dir_);
        other_ca_ = test::make_test_certificates(ca_dir_).ca_file;
    }

    void start_service() { service_ = std::make_unique<test::FakeService>(test::production_service_options()); }

    // A fresh passing package, trusting the stand-in's authority (or another when none runs).
    Package package(const std::string& name) {
        return Package(dir_ / name, service_ ? service_->ca_file() : other_ca_);
    }

    std::size_t session_requests() const { return service_->requests(test::Endpoint::auth_session_get).size(); }

    // Each case on a passing package of its own, changed as the case says.
    void expect_outcomes(const std::string& prefix, const std::vector<Case>& cases) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            service_->clear_requests();
            Package p = package(prefix + "-" + std::to_string(i));
            RunOptions options;
            c.apply(p, options);
            CheckRun run = run_check(p, options);
            EXPECT_EQ(run.exit_code, c.passes ? 0 : 1);
            EXPECT_EQ(run.output, c.passes ? SUCCESS_LINE : FAILURE_LINE);
            EXPECT_EQ(session_requests(), c.session_requests);
        }
    }

    test::TempDir dir_;
    fs::path ca_dir_;
    fs::path other_ca_;  // an authority that signed nothing the service shows
    std::unique_ptr<test::FakeService> service_;
};

TEST_F(RuntimeCheck, PassesWithThePackagedRuntimeAndSaysSoInOneLine) {
    start_service();
    Package p = package("pass");
    // Neither proxies from the environment nor the development origin setting are consulted.
    RunOptions options;
    options.env = {{"https_proxy", "http://127.0.0.1:9"}, {"HTTPS_PROXY", "http://127.0.0.1:9"},
                   {"ALL_PROXY", "http://127.0.0.1:9"}, {"KESTROVA_API_ORIGIN", "http://127.0.0.1:9"}};
    CheckRun run = run_check(p, options);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, SUCCESS_LINE);

    auto sessions = service_->requests(test::Endpoint::auth_session_get);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].method, "GET");
    EXPECT_EQ(sessions[0].target, "/api/v1/desktop-auth/session");
    EXPECT_EQ(sessions[0].header("Host").value_or(""), PRODUCTION_HOST);
    EXPECT_FALSE(sessions[0].header("Authorization"));
    EXPECT_EQ(sessions[0].status, 401);
    EXPECT_EQ(service_->requests().size(), 1u);

    // Through the launcher's diagnostic output the same line lands in the new private file.
    const fs::path log = p.root / "check.log";
    RunOptions to_file;
    to_file.launcher_args = {"--diagnostic-output", log.string()};
    CheckRun logged = run_check(p, to_file);
    EXPECT_EQ(logged.exit_code, 0);
    EXPECT_EQ(logged.output, "");
    EXPECT_EQ(test::read_file(log), SUCCESS_LINE);
    EXPECT_EQ(test::mode_of(log), 0600u);
}

// A complete runtime (adb of the expected version and the manifest) outside the package,
// so that only its place can fail the check.
fs::path runtime_elsewhere(const Package& p, const std::string& name) {
    const fs::path dir = p.root / name;
    write_executable(dir / "adb", adb_script("Version " + EXPECTED_VERSION));
    fs::copy_file(p.manifest, dir / "runtime-manifest.json");
    return dir;
}

TEST_F(RuntimeCheck, AdbMustBeThePackagedCopy) {
    start_service();
    expect_outcomes("adb", {
        {"only on the search path",
         [](Package& p, RunOptions& o) {
             fs::remove(p.adb);
             o.env.emplace_back("PATH", search_path_with(runtime_elsewhere(p, "bin")));
         }},
        {"only where KESTROVA_ADB points",
         [](Package& p, RunOptions& o) {
             fs::remove(p.adb);
             o.env.emplace_back("KESTROVA_ADB", (runtime_elsewhere(p, "other") / "adb").string());
         }},
        {"packaged name is a link to a copy elsewhere",
         [](Package& p, RunOptions&) {
             fs::remove(p.adb);
             fs::create_symlink(runtime_elsewhere(p, "other") / "adb", p.adb);
         }},
        {"packaged copy not executable, another on the search path",
         [](Package& p, RunOptions& o) {
             fs::permissions(p.adb, fs::perms::owner_read | fs::perms::owner_write);
             o.env.emplace_back("PATH", search_path_with(runtime_elsewhere(p, "bin")));
         }},
    });
}

TEST_F(RuntimeCheck, LogoMustBeTheOneTheBuildHashed) {
    start_service();
    expect_outcomes("logo", {
        {"right size, same picture, other bytes",
         [](Package& p, RunOptions&) {
             const std::string built = test::read_file(p.logo);
             write_png(p.logo, 1024, 90);
             ASSERT_NE(test::read_file(p.logo), built);
         }},
        {"another size, manifest written for it",
         [](Package& p, RunOptions&) {
             write_png(p.logo, 512, 50);
             write_manifest(p.logo, p.manifest);
         }},
        {"a cut image, manifest written for it",
         [](Package& p, RunOptions&) {
             test::write_file(p.logo, test::read_file(p.logo).substr(0, 200));
             write_manifest(p.logo, p.manifest);
         }},
        {"no logo", [](Package& p, RunOptions&) { fs::remove(p.logo); }},
        {"no manifest", [](Package& p, RunOptions&) { fs::remove(p.manifest); }},
        {"manifest not JSON", [](Package& p, RunOptions&) { test::write_file(p.manifest, "app_icon_sha256 = x\n"); }},
        {"manifest not an object",
         [](Package& p, RunOptions&) {
             test::write_file(p.manifest, "[\"" + crypto::sha256_hex(test::read_file(p.logo)) + "\"]\n");
         }},
        {"manifest without the digest",
         [](Package& p, RunOptions&) { test::write_file(p.manifest, "{\"icon\": \"kestrova.png\"}\n"); }},
        {"digest not a string", [](Package& p, RunOptions&) { test::write_file(p.manifest, "{\"app_icon_sha256\": 1}\n"); }},
    });
}

TEST_F(RuntimeCheck, AdbMustAnswerTheExpectedVersion) {
    start_service();
    // The real Debian client as the packaged copy passes only in a build that expects its version.
    const bool debian_expected = EXPECTED_VERSION == DEBIAN_ADB_VERSION;
    expect_outcomes("version", {
        {"another version", [](Package& p, RunOptions&) { write_executable(p.adb, adb_script("Version 0.0.1")); }},
        {"expected version but a failed exit",
         [](Package& p, RunOptions&) { write_executable(p.adb, adb_script("Version " + EXPECTED_VERSION, 1)); }},
        {"expected version on standard error only",
         [](Package& p, RunOptions&) { write_executable(p.adb, adb_script("Version " + EXPECTED_VERSION, 0, true)); }},
        {"Debian's adb",
         [](Package& p, RunOptions&) {
             fs::remove(p.adb);
             fs::copy_file(fs::canonical(DEBIAN_ADB), p.adb);
         },
         debian_expected, debian_expected ? 1u : 0u},
    });
}

TEST_F(RuntimeCheck, CertificateBundleDecidesWhomToTrust) {
    start_service();
    const fs::path other_ca = other_ca_;
    const fs::path service_ca = service_->ca_file();
    expect_outcomes("bundle", {
        {"no bundle", [](Package& p, RunOptions&) { fs::remove(p.bundle); }},
        {"bundle of another authority",
         [&](Package& p, RunOptions&) { fs::copy_file(other_ca, p.bundle, fs::copy_options::overwrite_existing); }},
        // Only a development build lets the environment name the bundle.
        {"KESTROVA_CA_BUNDLE names the service's authority",
         [&](Package& p, RunOptions& o) {
             fs::copy_file(other_ca, p.bundle, fs::copy_options::overwrite_existing);
             o.env.emplace_back("KESTROVA_CA_BUNDLE", service_ca.string());
         },
         build::DEVELOPMENT_BUILD, build::DEVELOPMENT_BUILD ? 1u : 0u},
    });
}

TEST_F(RuntimeCheck, OnlyAnUnauthenticatedRefusalPasses) {
    start_service();
    // A redirect to a place that would answer 401 shows that redirects are answers, not followed.
    const std::string again = "https://" + PRODUCTION_HOST + "/api/v1/desktop-auth/session";
    auto answering = [this](test::Fault fault) {
        return [this, fault](Package&, RunOptions&) { service_->inject(test::Endpoint::auth_session_get, {fault}); };
    };
    expect_outcomes("status", {
        {"200 with a session", answering(test::Fault::json(200, Json{{"sites", Json::array()}})), false, 1},
        {"302 to the boundary", answering(test::Fault::redirect(302, again)), false, 1},
        {"307 to the boundary", answering(test::Fault::redirect(307, again)), false, 1},
        {"403", answering(test::Fault::status_only(403, "forbidden")), false, 1},
    });
}

TEST_F(RuntimeCheck, NoNetworkFailsWithinTheTimeOuts) {
    // No service: the production host either leads to a loopback where nothing listens
    // or is not known at all (no name server is reachable from this network).
    for (bool hosts_entry : {true, false}) {
        SCOPED_TRACE(hosts_entry ? "nothing listens" : "name unknown");
        Package p = package(hosts_entry ? "offline-listen" : "offline-name");
        RunOptions options;
        options.hosts_entry = hosts_entry;
        CheckRun run = run_check(p, options);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.output, FAILURE_LINE);
        EXPECT_LT(run.elapsed, runtime_check::CONNECT_TIMEOUT + runtime_check::READ_TIMEOUT);
    }
}

TEST(RuntimeCheckRequest, LoginBoundaryRequestCarriesNoTokenAndBoundedWaits) {
    // A server that never answers would make the check wait exactly these; a refused
    // connection (above) answers at once, so the bounds themselves are read off the request.
    http::Request request = runtime_check::login_boundary_request(DEFAULT_API_ORIGIN);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url, "https://" + PRODUCTION_HOST + "/api/v1/desktop-auth/session");
    EXPECT_EQ(request.headers, (http::Headers{{"Accept", "application/json"}}));
    EXPECT_TRUE(request.body.empty());
    EXPECT_FALSE(request.body_source);
    EXPECT_EQ(request.connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ(request.read_timeout, std::chrono::seconds(20));
}

TEST(RuntimeCheckArguments, HelpAndUsageErrors) {
    auto help = test::run_process({PROGRAM, "--check-runtime", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.output.find("kestrova-importer --check-runtime"), std::string::npos) << help.output;
    EXPECT_EQ(help.output.find("\"ok\""), std::string::npos);  // usage only, no check

    for (const auto& extra : std::vector<std::string>{"--verbose", "extra"}) {
        auto r = test::run_process({PROGRAM, "--check-runtime", extra});
        EXPECT_EQ(r.exit_code, 2) << extra;
        EXPECT_EQ(r.output.find("\"ok\""), std::string::npos) << extra;
    }
}

TEST(RuntimeManifestBuildStep, BuildTreeManifestFollowsTheLogo) {
    const fs::path manifest = fs::path(BUILD_PACKAGE_DIR) / "runtime" / "runtime-manifest.json";
    if (fs::exists(SOURCE_LOGO)) {
        EXPECT_EQ(test::read_file(manifest),
                  "{\"app_icon_sha256\": \"" + crypto::sha256_hex(test::read_file(SOURCE_LOGO)) + "\"}\n");
    } else {
        // Until the logo exists the build writes no manifest, so nothing vouches for a missing file.
        EXPECT_FALSE(fs::exists(manifest));
    }
}

}  // namespace
