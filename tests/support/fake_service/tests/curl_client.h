#pragma once

// Runs the curl command-line client, an HTTP implementation independent of the
// stand-in's own, and collects what it received.

#include <optional>
#include <string>
#include <vector>

#include "fake_service.h"
#include "test_support.h"

namespace kestrova::test {

struct CurlResult {
    int exit_code = -1;  // curl's exit code: 0, or 52 (empty reply), 28 (time-out), ...
    int status = 0;      // final HTTP status; 0 when none was received
    std::vector<std::pair<std::string, std::string>> headers;  // of the final answer
    std::string body;
    std::string output;  // curl's error text

    std::optional<std::string> header(std::string_view name) const;
    Json json() const;  // the body as JSON; fails the test when it is not
};

class Curl {
public:
    explicit Curl(const FakeService& service) : service_(service) {}
    // Runs curl with the given arguments (after -q -sS and the answer capture).
    CurlResult run(const std::vector<std::string>& args);

    // A service call with a JSON body (empty: none).
    CurlResult service(const std::string& method, const std::string& path, const std::string& body = {},
                       const std::vector<std::string>& headers = {});
    // A gateway call: bearer token and site header added.
    CurlResult gateway(const std::string& method, const std::string& path, const std::string& token,
                       const std::string& site_id, const std::string& body = {});
    // Drive: a chunk read from `file` (its whole content) sent as bytes first-last/total.
    CurlResult chunk(const std::string& url, const fs::path& file, std::uint64_t first, std::uint64_t total);
    // Drive: a status query.
    CurlResult query(const std::string& url, std::uint64_t total);

    const fs::path& directory() const { return dir_.path(); }

private:
    const FakeService& service_;
    TempDir dir_;
    int counter_ = 0;
};

}  // namespace kestrova::test
