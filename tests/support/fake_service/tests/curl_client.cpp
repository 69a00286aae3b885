/*
 * Turns each call into a curl command line and reads the answer back from files. The helpers only
 * assemble arguments; they all end in Curl::run, which starts the process and parses the saved
 * headers and body into a CurlResult. Transport failures are not thrown there but left in
 * exit_code and output for the test to inspect.
 */
#include "curl_client.h"

#include <cctype>
#include <sstream>

#include <gtest/gtest.h>

namespace kestrova::test {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Header names are compared without regard to case. The first match wins if a header is repeated,
// and a header with an empty value differs from an absent one.
std::optional<std::string> CurlResult::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (lower(key) == lower(name)) return value;
    return std::nullopt;
}

Json CurlResult::json() const {
    try {
        return json_text::parse(body);
    } catch (const std::exception& e) {
        // A non-fatal failure: the test is marked as failed but runs on with a null value.
        ADD_FAILURE() << "not JSON (" << e.what() << "): " << body;
        return Json();
    }
}

CurlResult Curl::run(const std::vector<std::string>& args) {
    // Each call gets its own pair of files, so a missing file means that this call received
    // nothing, and an earlier answer cannot be mistaken for it.
    const int n = ++counter_;
    const fs::path body = dir_ / ("body-" + std::to_string(n));
    const fs::path head = dir_ / ("head-" + std::to_string(n));
    // -q: no .curlrc; --noproxy: never a proxy from the environment.
    std::vector<std::string> argv = {"curl", "-q", "-sS", "--noproxy", "*", "--max-time", "30",
                                     "-o", body.string(), "-D", head.string()};
    // The caller's arguments come last, so a later --max-time, for example, overrides the 30
    // seconds.
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult process = run_process(argv);
    CurlResult result;
    result.exit_code = process.exit_code;
    result.output = process.output;
    if (fs::exists(body)) result.body = read_file(body);
    if (fs::exists(head)) {
        // The last status line starts the final answer (after any "100 Continue").
        std::istringstream lines(read_file(head));
        std::string line;
        while (std::getline(lines, line)) {
            // getline removes only the line feed, so the carriage return of HTTP line ends is
            // still there.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.starts_with("HTTP/")) {
                result.headers.clear();
                auto space = line.find(' ');
                // For "HTTP/1.1 200 OK" the space is at index 8, and atoi reads 200 and stops at
                // the next space.
                result.status = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
            } else if (auto colon = line.find(':'); colon != std::string::npos) {
                // Splitting at the first colon keeps later ones, as in the address of a Location
                // header, within the value.
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                result.headers.emplace_back(line.substr(0, colon), value);
            }
        }
        // An interim answer ("100 Continue") alone is no answer.
        if (result.status < 200) {
            result.status = 0;
            result.headers.clear();
        }
    }
    return result;
}

CurlResult Curl::service(const std::string& method, const std::string& path, const std::string& body,
                         const std::vector<std::string>& headers) {
    std::vector<std::string> args = {"-X", method, "-H", "Accept: application/json"};
    for (const auto& h : headers) {
        args.push_back("-H");
        args.push_back(h);
    }
    if (!body.empty()) {
        // curl treats data starting with "@" as a file name; JSON text never starts that way.
        args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    args.push_back(service_.origin() + path);
    return run(args);
}

CurlResult Curl::gateway(const std::string& method, const std::string& path, const std::string& token,
                         const std::string& site_id, const std::string& body) {
    return service(method, path, body, {"Authorization: Bearer " + token, "X-Kestrova-Site-Id: " + site_id});
}

// The file must not be empty, because the range names its last byte: 100 bytes from offset 200 of
// 1000 give "bytes 200-299/1000". -T makes curl send a PUT. The url is complete, unlike the path
// that service takes.
CurlResult Curl::chunk(const std::string& url, const fs::path& file, std::uint64_t first, std::uint64_t total) {
    std::uint64_t size = fs::file_size(file);
    std::string range = "bytes " + std::to_string(first) + "-" + std::to_string(first + size - 1) + "/" +
                        std::to_string(total);
    return run({"--cacert", service_.ca_file().string(), "-T", file.string(), "-H", "Content-Range: " + range, url});
}

CurlResult Curl::query(const std::string& url, std::uint64_t total) {
    // Without a body curl would send no length on its own, so the zero is given explicitly. The
    // "*" stands in place of a byte range, as no data is sent.
    return run({"--cacert", service_.ca_file().string(), "-X", "PUT", "-H", "Content-Length: 0", "-H",
                "Content-Range: bytes */" + std::to_string(total), url});
}

}  // namespace kestrova::test
