// A stand-in for the user's web browser during a desktop sign-in.

#include <regex>

#include "fake_service_impl.h"

namespace kestrova::test {
namespace {

// Follows one redirect target on the loopback callback server; the status it answered, or 0.
int call_back(const std::string& location) {
    static const std::regex loopback(R"((http://(?:127\.0\.0\.1|localhost):\d+)(/.*))");
    std::smatch m;
    if (!std::regex_match(location, m, loopback)) return 0;
    httplib::Client client(m[1].str());
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    // Retries cover a callback server that is not listening yet, with 100 ms between attempts.
    // Whatever status it answers, an error included, ends the loop.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (auto res = client.Get(m[2].str())) return res->status;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

// Returns the status of the callback server, or 0 when a step before it did not go as expected.
// The client does not follow redirects by itself, which is why the 302 and its Location can be
// examined here.
int browse(const std::string& origin, const std::string& target, const std::string& phone, const std::string& code) {
    httplib::Client client(origin);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(10, 0);
    if (phone.empty()) {
        // The auto-redirect account: the page itself redirects.
        auto page = client.Get(target);
        if (!page || page->status != 302) return 0;
        return call_back(page->get_header_value("Location"));
    }
    // A named account fills in the form, whatever the auto-redirect setting of others.
    std::smatch m;
    static const std::regex request_param(R"([?&]request=([A-Za-z0-9_-]+))");
    if (!std::regex_search(target, m, request_param)) return 0;
    const std::string request_id = m[1].str();
    auto step = client.Post("/desktop-login", httplib::Params{{"request", request_id}, {"phone", phone}});
    if (!step || step->status != 200) return 0;
    // The first post, without a code, must answer 200; this one repeats the request and phone,
    // adds the code and must answer 302.
    auto done = client.Post("/desktop-login", httplib::Params{{"request", request_id}, {"phone", phone}, {"code", code}});
    if (!done || done->status != 302) return 0;
    return call_back(done->get_header_value("Location"));
}

}  // namespace

// True means only that a browser thread was started; how the sign-in went comes from
// join_browsers().
bool FakeService::open_browser(const std::string& url, std::string phone_digits, std::string sms_code) {
    // The slash keeps an origin ending in port 80 from matching a URL on port 8080.
    const std::string prefix = impl_->origin_ + "/";
    if (url.rfind(prefix, 0) != 0) return false;
    if (!phone_digits.empty() && sms_code.empty()) {
        // The code is copied under this lock, which is released before browsers_mutex_ is taken,
        // so the two are not held together here. An unknown phone leaves the code empty.
        std::lock_guard lock(impl_->mutex_);
        if (const FakeAccount* account = impl_->account_locked(phone_digits)) sms_code = account->sms_code;
    }
    auto result = std::make_shared<std::atomic<int>>(0);
    std::lock_guard lock(impl_->browsers_mutex_);
    // Result and thread are added under one lock, so results keep the order in which browsers were
    // opened.
    impl_->browser_results_.push_back(result);
    // The thread gets its own copies and shares ownership of the result, so it touches neither the
    // arguments nor impl_ after this call returns.
    impl_->browser_threads_.emplace_back(
        [origin = impl_->origin_, target = url.substr(impl_->origin_.size()), phone_digits, sms_code, result] {
            block_sigpipe();
            result->store(browse(origin, target, phone_digits, sms_code));
        });
    return true;
}

std::vector<int> FakeService::join_browsers() {
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<std::atomic<int>>> results;
    {
        // Swapping the lists out lets the joins run without the lock, so open_browser() is not
        // held up meanwhile, and each result is handed out once.
        std::lock_guard lock(impl_->browsers_mutex_);
        threads.swap(impl_->browser_threads_);
        results.swap(impl_->browser_results_);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
    std::vector<int> out;
    // Read after the joins, so the values are final; 0 stands for a browser that never got an
    // answer from the callback.
    for (const auto& r : results) out.push_back(r->load());
    return out;
}

}  // namespace kestrova::test
