#pragma once

// An HTTP client for tests that passes every call to the real libcurl client and keeps
// the requests, so that tests can look at what was asked (time-outs, headers).

#include <mutex>
#include <vector>

#include "service/http_client.h"

namespace kestrova::test {

class RecordingHttpClient final : public http::HttpClient {
public:
    http::Response send(const http::Request& request) override {
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(request);
        }
        return inner_.send(request);
    }
    void close() override { inner_.close(); }
    std::vector<http::Request> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    http::CurlHttpClient inner_;
    mutable std::mutex mutex_;
    std::vector<http::Request> seen_;
};

}  // namespace kestrova::test
