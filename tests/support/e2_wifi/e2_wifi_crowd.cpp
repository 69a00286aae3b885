#include "e2_wifi_crowd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

namespace kestrova::test::e2wifi {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto LOOK_EVERY = 100ms;
constexpr auto TRICKLE_EVERY = 1s;

// The same shape as the real token, never equal to it.
std::string wrong_token(const std::string& token) {
    std::string wrong = token.size() == 64 ? token : std::string(64, '0');
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    return wrong;
}

bool send_now(int fd, std::string_view bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(bytes.size());
}

}  // namespace

const char* stranger_name(Stranger kind) {
    switch (kind) {
        case Stranger::silent: return "silent";
        case Stranger::trickle: return "1 byte a second";
        case Stranger::half_line: return "half a line";
        case Stranger::wrong_token: return "wrong token";
    }
    return "?";
}

int receiver_threads() {
    int count = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");  // a thread may end meanwhile: then it reads nothing
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("kestrova-e2-wif")) ++count;
    }
    return count;
}

bool raise_open_file_limit(std::size_t count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= count) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < count) return false;
    limit.rlim_cur = count;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

Crowd::Crowd(const Endpoint& at, CrowdOptions options) : at_(at), options_(std::move(options)) {
    if (options_.kinds.empty()) options_.kinds.assign(STRANGERS.begin(), STRANGERS.end());
    const auto now = Clock::now();
    members_.resize(static_cast<std::size_t>(std::max(0, options_.count)));
    std::vector<Member*> all;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        members_[i].kind = options_.kinds[i % options_.kinds.size()];
        // Spread the trickles over the second, as independent strangers would.
        members_[i].next = now + (i % 10) * 100ms;
        all.push_back(&members_[i]);
    }
    failed_connects_ = open_(all);
    watcher_ = std::thread([this] { watch_(); });
}

Crowd::~Crowd() { close(); }

void Crowd::close() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    std::lock_guard lock(mutex_);
    for (Member& member : members_) {
        if (member.fd >= 0) ::close(member.fd);
        member.fd = -1;
    }
}

int Crowd::open_(const std::vector<Member*>& members) {
    // All connects at once, then one wait for all: a full listen queue costs the time-out once.
    std::vector<Member*> connecting;
    for (Member* member : members) {
        member->fd = -1;
        member->sent = 0;
        member->ended = false;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(at_.port);
        if (::inet_pton(AF_INET, options_.from.c_str(), &local.sin_addr) != 1 ||
            ::inet_pton(AF_INET, at_.host.c_str(), &remote.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
            ::close(fd);
            continue;
        }
        member->fd = fd;
        connecting.push_back(member);
    }
    const auto deadline = Clock::now() + options_.connect_timeout;
    std::vector<Member*> waiting = connecting;
    while (!waiting.empty() && Clock::now() < deadline) {
        std::vector<pollfd> polled;
        for (Member* member : waiting) polled.push_back({member->fd, POLLOUT, 0});
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (::poll(polled.data(), polled.size(), static_cast<int>(std::max<std::int64_t>(1, left.count()))) <= 0) continue;
        std::vector<Member*> still;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            Member* member = waiting[i];
            if (!polled[i].revents) {
                still.push_back(member);
                continue;
            }
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(member->fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                ::close(member->fd);
                member->fd = -1;
                continue;
            }
            switch (member->kind) {
                case Stranger::silent:
                case Stranger::trickle: break;
                case Stranger::half_line:
                    send_now(member->fd, CHECK_FILE_TYPE.substr(0, CHECK_FILE_TYPE.size() / 2));
                    break;
                case Stranger::wrong_token:
                    send_now(member->fd, file_head(CHECK_FILE_TYPE, wrong_token(at_.token), "20260910_185832", "id.txt",
                                                   "7", std::string(64, 'a')));
                    break;
            }
        }
        waiting = std::move(still);
    }
    for (Member* member : waiting) {
        ::close(member->fd);
        member->fd = -1;
    }
    return static_cast<int>(std::count_if(members.begin(), members.end(), [](const Member* m) { return m->fd < 0; }));
}

int Crowd::still_open() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(members_.begin(), members_.end(), [](const Member& m) { return m.fd >= 0 && !m.ended; }));
}

int Crowd::still_open(Stranger kind) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(members_.begin(), members_.end(),
                                          [&](const Member& m) { return m.fd >= 0 && !m.ended && m.kind == kind; }));
}

void Crowd::watch_() {
    const std::string trickled = file_head(FILE_TYPE, wrong_token(at_.token), "20260910_185832", "id.txt", "7",
                                           std::string(64, 'a'));
    std::vector<pollfd> polled;
    std::vector<std::size_t> which;
    char sink[4096];
    while (!stop_) {
        {
            std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            polled.clear();
            which.clear();
            for (std::size_t i = 0; i < members_.size(); ++i) {
                if (members_[i].fd < 0 || members_[i].ended) continue;
                polled.push_back({members_[i].fd, POLLIN, 0});
                which.push_back(i);
            }
            if (!polled.empty()) ::poll(polled.data(), polled.size(), 0);
            for (std::size_t k = 0; k < polled.size(); ++k) {
                Member& member = members_[which[k]];
                if (!(polled[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                // The reply (if any) is read and dropped; the end of the stream or a reset is the close.
                const ssize_t got = ::recv(member.fd, sink, sizeof sink, MSG_DONTWAIT);
                if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;
                ++closed_by_receiver_;
                member.ended = true;
                member.next = now + TRICKLE_EVERY;
                // A stranger does not let go: its end stays open unless it is to connect anew.
                if (options_.reconnect) {
                    ::close(member.fd);
                    member.fd = -1;
                }
            }
            for (Member& member : members_) {
                if (member.ended && member.fd >= 0) continue;
                if (member.fd < 0) {
                    if (options_.reconnect && now >= member.next) {
                        failed_connects_ += open_({&member});
                        member.next = now + TRICKLE_EVERY;
                    }
                    continue;
                }
                if (member.kind != Stranger::trickle || now < member.next || member.sent >= trickled.size()) continue;
                if (send_now(member.fd, std::string_view(trickled).substr(member.sent, 1))) ++member.sent;
                member.next = now + TRICKLE_EVERY;
            }
        }
        std::this_thread::sleep_for(LOOK_EVERY);
    }
}

}  // namespace kestrova::test::e2wifi
