
/*
 * Builds the accounts, request bodies and upload data that the tests feed to the service. One map
 * of path to bytes is turned into both the wire file list and the manifest digest, so a body made
 * here agrees with itself. The gateway helpers then chain: approving yields an event id, preparing
 * with that id yields a row per file, and a row yields the upload URL.
 */
#include "base/crypto.h"
#include "fixture.h"

namespace kestrova::test {

FakeServiceOptions standard_options() {
    FakeServiceOptions options;
    FakeAccount form;
    form.phone_digits = FORM_PHONE;
    form.sms_code = "246810";
    form.sites = {FakeSite{SITE, "デモ事業所", {}}, FakeSite{OTHER_SITE, "第二事業所", {}},
                  FakeSite{BLOCKED_SITE, "準備中の事業所", SiteSettings{true, 1, 1, "承認しますか？"}}};
    FakeAccount automatic;
    automatic.phone_digits = AUTO_PHONE;
    automatic.auto_redirect = true;
    automatic.sites = {FakeSite{SITE, "デモ事業所", {}}};
    FakeAccount quiet;
    quiet.phone_digits = QUIET_PHONE;
    quiet.send_phone_last4 = false;
    quiet.sites = {FakeSite{SITE, "デモ事業所", {}}};
    options.accounts = {form, automatic, quiet};
    return options;
}

Json file_list(const std::map<std::string, std::string>& contents) {
    Json files = Json::array();
    for (const auto& [path, bytes] : contents) {
        Json row = Json::object();
        row["path"] = path;
        row["bytes"] = bytes.size();
        row["sha256"] = crypto::sha256_hex(bytes);
        files.push_back(std::move(row));
    }
    return files;
}

// Takes sizes and hashes the same way as file_list, so the digest matches the list sent beside it.
std::string digest_of(const std::string& unit_id, const std::map<std::string, std::string>& contents) {
    FileManifest manifest;
    for (const auto& [path, bytes] : contents) manifest[path] = FileRecord{bytes.size(), crypto::sha256_hex(bytes)};
    return unit_files_sha256(unit_id, manifest);
}

std::string manifest_body(const std::string& unit_id, const std::map<std::string, std::string>& contents,
                          const std::string& approval_event_id) {
    Json body = Json::object();
    body["unitId"] = unit_id;
    body["filesSha256"] = digest_of(unit_id, contents);
    // An empty id leaves the member out altogether, which is how one function serves approvals and
    // preparations.
    if (!approval_event_id.empty()) body["approvalEventId"] = approval_event_id;
    body["files"] = file_list(contents);
    return body.dump();
}

Pkce make_pkce() {
    Pkce pkce;
    pkce.verifier = crypto::base64url(crypto::random_bytes(64));
    std::string hex = crypto::sha256_hex(pkce.verifier);
    std::string raw;
    // The S256 challenge encodes the 32 raw digest bytes, not their 64 hex digits, so each pair
    // such as "ff" is turned back into one byte first.
    for (std::size_t i = 0; i < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    pkce.challenge = crypto::base64url(raw);
    return pkce;
}

// Failures use EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::string FakeServiceTest::approve(const std::string& token, const std::string& unit_id,
                                     const std::map<std::string, std::string>& contents) {
    CurlResult created = curl.gateway("POST", "/api/v1/approval-requests", token, SITE, manifest_body(unit_id, contents));
    EXPECT_EQ(created.status, 201) << created.body;
    std::string id = created.json().value("approvalId", "");
    CurlResult done = curl.gateway("POST", "/api/v1/approval-requests/" + id + "/desktop-complete", token, SITE);
    EXPECT_EQ(done.status, 200) << done.body;
    return done.json().value("approvalEventId", "");
}

Json FakeServiceTest::prepare(const std::string& token, const std::string& unit_id,
                              const std::map<std::string, std::string>& contents, const std::string& event) {
    CurlResult prepared =
        curl.gateway("POST", "/api/v1/drive-uploads", token, SITE, manifest_body(unit_id, contents, event));
    EXPECT_EQ(prepared.status, 201) << prepared.body;
    return prepared.json();
}

std::string FakeServiceTest::url_of(const Json& preparation, const std::string& path) {
    for (const Json& row : preparation.at("files"))
        if (row.at("path") == path) return row.value("uploadUrl", "");
    ADD_FAILURE() << "no row for " << path;
    return {};
}

fs::path FakeServiceTest::bytes_file(const std::string& bytes) {
    // Shared by the tests of one process, so several chunk files can exist side by side without
    // overwriting each other.
    static int counter = 0;
    fs::path path = curl.directory() / ("data-" + std::to_string(++counter));
    write_file(path, bytes);
    return path;
}

}  // namespace kestrova::test
