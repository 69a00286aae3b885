// The fake-kestrova command: starts, prints where it listens, serves, ends on SIGTERM.

#include <csignal>

#include "fixture.h"

namespace kestrova::test {
namespace {

using namespace std::chrono_literals;

// fake-kestrova as a child process whose standard output is read line by line; what it says
// on standard error is kept apart.
ChildProcess command(std::vector<std::string> args) {
    // The program goes in front because the first element of the argument list is what gets
    // started.
    args.insert(args.begin(), FAKE_KESTROVA);
    return ChildProcess(std::move(args), ChildOptions{.separate_errors = true});
}

// Sends a signal (none: 0) and returns the exit code (-1 when killed by a signal).
int end(ChildProcess& child, int signal) {
    // With signal 0 the child is left to end by itself, and its own exit code is what the caller
    // sees.
    if (signal != 0) child.signal(signal);
    return child.finish(10s).exit_code;
}

// Reads up to three key=value lines in whatever order they come. A missing line ends the loop
// early, so callers must check that the map has three entries before they use it. The split is at
// the first '=', so a value may itself contain that character.
std::map<std::string, std::string> read_banner(ChildProcess& command) {
    std::map<std::string, std::string> values;
    for (int i = 0; i < 3; ++i) {
        std::optional<std::string> text = command.line(10s);
        if (!text) break;
        auto eq = text->find('=');
        if (eq != std::string::npos) values[text->substr(0, eq)] = text->substr(eq + 1);
    }
    return values;
}

// Runs curl without the fixture's Curl, which is built on a service living in the test process,
// while here the service is a child process. The option -q has to come first for curl to skip the
// user's configuration file, and --noproxy keeps a proxy setting from diverting local requests.
CurlResult run_curl(const std::vector<std::string>& args) {
    TempDir dir;
    std::vector<std::string> argv = {"curl", "-q", "-sS", "--noproxy", "*", "--max-time", "20",
                                     "-o", (dir / "body").string(), "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult p = run_process(argv);
    CurlResult r;
    r.exit_code = p.exit_code;
    // The body goes to a file, so the status is the last three characters of the output. Without
    // any HTTP answer curl writes 000, which becomes 0, and output shorter than three characters
    // is parsed whole.
    r.status = std::atoi(p.output.substr(p.output.size() >= 3 ? p.output.size() - 3 : 0).c_str());
    if (fs::exists(dir / "body")) r.body = read_file(dir / "body");
    return r;
}

TEST(FakeKestrovaCommand, PrintsWhereItListensServesAndEndsOnSigterm) {
    ChildProcess fake = command({"--phone", "090-5555-6666", "--site", "site_demo=デモ事業所", "--site", "site_two=二番",
                     "--auto-redirect"});
    std::map<std::string, std::string> banner = read_banner(fake);
    ASSERT_EQ(banner.size(), 3u);
    const std::string origin = banner["origin"];
    EXPECT_TRUE(std::regex_match(origin, std::regex(R"(http://127\.0\.0\.1:\d+)"))) << origin;
    EXPECT_TRUE(std::regex_match(banner["drive_host"], std::regex(R"(127\.0\.0\.1:\d+)")));
    const fs::path ca = banner["ca_file"];
    ASSERT_TRUE(fs::is_regular_file(ca));

    Pkce pkce = make_pkce();
    Json start = Json::object();
    start["redirectUri"] = "http://127.0.0.1:45999/callback";
    start["codeChallenge"] = pkce.challenge;
    start["clientState"] = "s";
    CurlResult started = run_curl({"-H", "Accept: application/json", "-H", "Content-Type: application/json",
                                   "--data-binary", start.dump(),
                                   origin + "/api/v1/desktop-auth/start"});
    ASSERT_EQ(started.status, 201);
    // curl is not told to follow redirects, so the 302 itself is visible and nothing has to listen
    // on the callback port.
    CurlResult page = run_curl({json_text::parse(started.body)["authorizationUrl"].get<std::string>()});
    EXPECT_EQ(page.status, 302);  // the account signs in at once
    // TLS with the printed CA; an unknown session is a 404.
    CurlResult drive = run_curl({"--cacert", ca.string(), "-X", "PUT", "-H", "Content-Length: 0", "-H",
                                 "Content-Range: bytes */1",
                                 "https://" + banner["drive_host"] + "/upload/drive/v3/files?uploadType=resumable&upload_id=x"});
    // Without --fail curl exits with 0 on a 404, so this proves that the TLS connection worked,
    // apart from the status.
    EXPECT_EQ(drive.exit_code, 0);
    EXPECT_EQ(drive.status, 404);
    // Without the CA the certificate is refused.
    CurlResult untrusted = run_curl({"https://" + banner["drive_host"] + "/upload/drive/v3/files"});
    EXPECT_EQ(untrusted.exit_code, 60);  // peer certificate cannot be authenticated

    // Exit code 0 shows that the command handled the signal, since being killed by it would give
    // -1.
    EXPECT_EQ(end(fake, SIGTERM), 0);
    EXPECT_FALSE(fs::exists(ca.parent_path())) << "the temporary folder is removed";
}

TEST(FakeKestrovaCommand, ReadsAJsonConfiguration) {
    TempDir dir;
    write_file(dir / "config.json", R"({
      "accounts": [{"phone": "09011112222", "sms_code": "999999",
                    "sites": [{"id": "site_conf", "name": "設定の事業所", "agreements_not_ready": true}]}],
      "state_dir": ")" + (dir / "state").string() + R"("})");
    ChildProcess fake = command({"--config", (dir / "config.json").string()});
    std::map<std::string, std::string> banner = read_banner(fake);
    ASSERT_EQ(banner.size(), 3u);
    // With state_dir set, the certificate lands in the folder the test chose, and it has to
    // outlive the process.
    EXPECT_EQ(fs::path(banner["ca_file"]), dir / "state" / "ca.pem");
    EXPECT_EQ(end(fake, SIGINT), 0);
    EXPECT_TRUE(fs::exists(dir / "state" / "ca.pem")) << "a given state folder is kept";

    write_file(dir / "bad.json", R"({"accounts": [{"sites": []}]})");
    ChildProcess bad = command({"--config", (dir / "bad.json").string()});
    // An account without a phone stops the command before its banner. Errors are kept apart from
    // standard output, so no line arrives here, and the exit code of 2 follows without a signal.
    EXPECT_FALSE(bad.line(10s));
    EXPECT_EQ(end(bad, 0), 2);
}

TEST(FakeKestrovaCommand, ConfigurationParser) {
    FakeServiceOptions options = options_from_json(json_text::parse(R"({
      "service_port": 0, "drive_complete_status": 201,
      "accounts": [{"phone": "090-1111-2222", "auto_redirect": true, "send_phone_last4": false,
                    "sites": [{"id": "site_a", "name": "A", "site_agreement_count": 2, "staff_consent_count": 3,
                               "statement": "文"}]}]})"));
    EXPECT_EQ(options.drive_complete_status, 201);
    ASSERT_EQ(options.accounts.size(), 1u);
    const FakeAccount& account = options.accounts[0];
    // The dashes are dropped while parsing. The sms_code checked below was not given in the JSON,
    // so it shows the default.
    EXPECT_EQ(account.phone_digits, "09011112222");
    EXPECT_TRUE(account.auto_redirect);
    EXPECT_FALSE(account.send_phone_last4);
    EXPECT_EQ(account.sms_code, "123456");
    ASSERT_EQ(account.sites.size(), 1u);
    EXPECT_EQ(account.sites[0].settings.site_agreement_count, 2);
    EXPECT_EQ(account.sites[0].settings.staff_consent_count, 3);
    EXPECT_EQ(account.sites[0].settings.statement, "文");
    for (const char* bad : {R"([])", R"({"accounts": {}})", R"({"accounts": [{"phone": "12"}]})",
                            R"({"accounts": [{"phone": "0901234", "sites": [{"id": "site_a"}]}]})",
                            R"({"drive_complete_status": 204})", R"({"service_port": "x"})"}) {
        // Wrong JSON types, such as an object for accounts or a string for the port, must surface
        // as invalid_argument too, like the values that are out of range.
        EXPECT_THROW(options_from_json(json_text::parse(bad)), std::invalid_argument) << bad;
    }
}

}  // namespace
}  // namespace kestrova::test
