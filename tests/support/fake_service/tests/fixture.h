#pragma once

// A stand-in service with a few accounts, and recording data for the tests that drive it.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "curl_client.h"
#include "fake_service.h"
#include "platform/platform.h"
#include "recording/recording.h"

namespace kestrova::test {

inline constexpr const char* FORM_PHONE = "09012345678";  // signs in through the SMS form
inline constexpr const char* AUTO_PHONE = "08011112222";  // signs in at once
inline constexpr const char* QUIET_PHONE = "07033334444"; // answers without phoneLast4
inline constexpr const char* SITE = "site_demo";
inline constexpr const char* OTHER_SITE = "site_other";      // belongs to FORM_PHONE only
inline constexpr const char* BLOCKED_SITE = "site_blocked";  // agreements not ready
inline constexpr const char* UNIT = "unit_site_demo_20260910T185832079Z_ABCDEFGH";
inline constexpr const char* UNIT_2 = "unit_site_demo_20260910T190000000Z_BCDEFGHJ";

FakeServiceOptions standard_options();


// The wire file list (sorted by path) and the manifest digest of some contents.
Json file_list(const std::map<std::string, std::string>& contents);
std::string digest_of(const std::string& unit_id, const std::map<std::string, std::string>& contents);
// The request body of an approval or a preparation.
std::string manifest_body(const std::string& unit_id, const std::map<std::string, std::string>& contents,
                          const std::string& approval_event_id = {});

// PKCE pair: verifier and its S256 challenge.
struct Pkce {
    std::string verifier;
    std::string challenge;
};
Pkce make_pkce();

class FakeServiceTest : public ::testing::Test {
protected:
    FakeServiceTest() : service(standard_options()), curl(service) {}

    std::string token() { return service.issue_session_token(FORM_PHONE); }
    // Creates and completes an approval through the gateway; returns the approval event id.
    std::string approve(const std::string& token, const std::string& unit_id,
                        const std::map<std::string, std::string>& contents);
    // Prepares an upload through the gateway; the answer.
    Json prepare(const std::string& token, const std::string& unit_id,
                 const std::map<std::string, std::string>& contents, const std::string& event);
    // The uploadUrl of one path in a preparation answer (empty when complete).
    static std::string url_of(const Json& preparation, const std::string& path);
    // Writes bytes to a fresh file in the curl folder.
    fs::path bytes_file(const std::string& bytes);

    FakeService service;
    Curl curl;
};

}  // namespace kestrova::test
