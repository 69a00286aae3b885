#pragma once

// Strangers on the receiver's port, for the attack test and its benchmark: connections that
// never prove the token, held open for as long as the crowd lives. Four kinds, taken in turn:
//
//   silent       connects and sends nothing
//   trickle      sends a request head one byte a second, its token wrong
//   half_line    sends half of the first line and then nothing
//   wrong_token  sends a whole head with a wrong token and then nothing
//
//   e2wifi::Crowd crowd(at, 500);          // 125 of each kind, open when this returns
//   ... a real transfer ...
//   crowd.still_open(Stranger::silent);    // how many the receiver has not closed yet
//
// With `reconnect`, a connection the receiver closes is opened again (at most once a second
// each), so the pressure lasts for as long as the crowd does. One thread of its own
// trickles and watches; loopback only.

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2_wifi_client.h"

namespace kestrova::test::e2wifi {

enum class Stranger { silent, trickle, half_line, wrong_token };
inline constexpr std::array<Stranger, 4> STRANGERS = {Stranger::silent, Stranger::trickle, Stranger::half_line,
                                                      Stranger::wrong_token};
const char* stranger_name(Stranger kind);

// Threads of this process that carry the receiver's name (Linux keeps its first 15 bytes).
int receiver_threads();

// Raises this process's open-file limit to at least `count` (up to the hard limit); false
// when the hard limit is lower.
bool raise_open_file_limit(std::size_t count);

struct CrowdOptions {
    int count = 500;
    // Only these kinds, in turn; empty: all four.
    std::vector<Stranger> kinds;
    bool reconnect = false;
    // The loopback address the strangers send from.
    std::string from = "127.0.0.1";
    // A connect not finished by then counts as failed (a full listen queue drops it).
    std::chrono::milliseconds connect_timeout{5000};
};

class Crowd {
public:
    // Connects them all and sends what each kind sends first.
    Crowd(const Endpoint& at, CrowdOptions options);
    Crowd(const Endpoint& at, int count) : Crowd(at, CrowdOptions{.count = count}) {}
    ~Crowd();
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // Connections of that kind (all kinds: no argument) that the receiver has not closed, as
    // last seen (the crowd looks ten times a second). Without `reconnect` the crowd keeps
    // its end of a closed one open, as a stranger would.
    int still_open() const;
    int still_open(Stranger kind) const;
    // Connects that failed (time-out or refusal), and closes by the receiver seen so far.
    int failed_connects() const { return failed_connects_; }
    int closed_by_receiver() const { return closed_by_receiver_; }
    // Stops watching, trickling and reconnecting, and closes every connection.
    void close();

private:
    struct Member {
        Stranger kind;
        int fd = -1;
        std::size_t sent = 0;  // bytes of the kind's head sent so far (trickle)
        bool ended = false;    // the receiver closed it (its end of the stream or a reset came)
        std::chrono::steady_clock::time_point next;  // next trickle, or the earliest reconnect
    };
    // Connects these and sends what each kind sends first; returns how many failed.
    int open_(const std::vector<Member*>& members);
    void watch_();

    Endpoint at_;
    CrowdOptions options_;
    mutable std::mutex mutex_;
    std::vector<Member> members_;
    std::atomic<int> failed_connects_{0}, closed_by_receiver_{0};
    std::atomic<bool> stop_{false};
    std::thread watcher_;
};

}  // namespace kestrova::test::e2wifi
