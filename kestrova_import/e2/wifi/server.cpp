#include "e2/wifi/server.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "base/json_text.h"
#include "platform/files.h"
#include "platform/network.h"
#include "platform/private_files.h"
#include "platform/secrets.h"
#include "platform/system.h"

namespace kestrova::e2 {

namespace {

// After a reply the rest of a request is read and dropped up to the unread body plus this.
constexpr std::uint64_t DRAIN_SLACK = 64 * 1024;
constexpr auto ACCEPT_SLICE = std::chrono::milliseconds(500);
constexpr auto CLOSE_WAIT = std::chrono::seconds(5);
constexpr const char* CONNECTION_THREAD_NAME = "kestrova-e2-wifi-connection";

}  // namespace

// ---------------------------------------------------------------- configuration

ReceiverConfig::~ReceiverConfig() { platform::wipe(token); }

std::optional<ReceiverConfig> read_config(const fs::path& path, std::string_view site_id) {
    platform::EntryInfo info;
    try {
        info = platform::entry_info(path);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    if (info.kind != platform::EntryKind::regular || info.size > CONFIG_LIMIT) return std::nullopt;

    std::optional<std::string> bytes = platform::read_secret_file(path, CONFIG_LIMIT + 1, WifiFailure::config_read);
    if (!bytes) return std::nullopt;
    // The token passes through these bytes and the parsed value; neither outlives the call.
    struct Wiped {
        std::string& bytes;
        Json value;
        ~Wiped() {
            platform::wipe(bytes);
            if (!value.is_object()) return;
            auto token = value.find("token");
            if (token != value.end() && token->is_string()) platform::wipe(token->get_ref<std::string&>());
        }
    } read{*bytes, {}};
    if (bytes->size() > CONFIG_LIMIT) return std::nullopt;  // grown since it was examined
    try {
        read.value = json_text::parse(*bytes);
    } catch (const Json::exception&) {
        throw ImportFailure(WifiFailure::config_read);
    }
    const Json& value = read.value;
    if (!value.is_object()) throw ImportFailure(WifiFailure::config_check);
    const std::string* schema = json_text::string_member(value, "schema");
    const std::string* site = json_text::string_member(value, "site_id");
    const std::string* token = json_text::string_member(value, "token");
    auto port = value.find("port");
    // A boolean is no number in this JSON model; a float is no integer.
    if (!schema || *schema != CONFIG_SCHEMA || !site || *site != site_id || !token || !valid_token(*token) ||
        port == value.end() || !port->is_number_integer())
        throw ImportFailure(WifiFailure::config_check);
    const bool in_range = port->is_number_unsigned() ? port->get<std::uint64_t>() >= 1 && port->get<std::uint64_t>() <= 65535
                                                     : port->get<std::int64_t>() >= 1 && port->get<std::int64_t>() <= 65535;
    if (!in_range) throw ImportFailure(WifiFailure::config_check);
    // An address that was meant to narrow the receiver down never widens it to every interface.
    std::string host(DEFAULT_HOST);
    if (value.contains("host")) {
        const std::string* given = json_text::string_member(value, "host");
        if (!given || !platform::ipv4_address(*given)) throw ImportFailure(WifiFailure::config_check);
        host = *given;
    }
    return ReceiverConfig{*site, static_cast<std::uint16_t>(port->get<std::int64_t>()), *token, host};
}

// ---------------------------------------------------------------- server

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

// A connection that proved the token, with the bytes that came after its token line.
struct Proven {
    platform::TcpConnection connection;
    std::string type;
    std::string rest;
};

const std::string REJECTED_LINE = std::string(REQUEST_REJECTED) + "\n";
constexpr int LISTEN_BACKLOG = 1024;

}  // namespace

struct Server {
    Server(std::string token_, std::shared_ptr<RecordingStore> store_, const std::string& host, std::uint16_t port,
           ServerLimits limits_)
        : token(std::move(token_)),
          store(std::move(store_)),
          limits(limits_),
          // A burst of strangers must not fill the listen queue: the system drops connections
          // beyond it, the E2's among them, until they are tried again a second later.
          listener(host, port, LISTEN_BACKLOG),
          // Every held connection is a descriptor; the rest of the program needs its own.
          unproven_cap(std::max<std::size_t>(
              1, std::min<std::size_t>(static_cast<std::size_t>(std::max(1, limits.max_unproven)),
                                       platform::open_file_limit() / 4))) {}
    ~Server() { platform::wipe(token); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::string token;
    const std::shared_ptr<RecordingStore> store;
    const ServerLimits limits;
    platform::TcpListener listener;
    const std::size_t unproven_cap;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool loop_ended = false;
    int active = 0;              // connection threads
    std::deque<Proven> waiting;  // proven connections for the next free thread
};

namespace {

constexpr int ACCEPT_BURST = 64;

class SocketSource final : public ByteSource {
public:
    SocketSource(platform::TcpConnection& connection, std::chrono::milliseconds timeout)
        : connection_(connection), timeout_(timeout) {}
    // No receive waits past `deadline`; once it has passed, every receive times out.
    void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
    std::size_t read_some(char* buffer, std::size_t size) override {
        std::chrono::milliseconds wait = timeout_;
        if (deadline_) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
            if (left.count() <= 0) throw platform::os_error("time-out", ETIMEDOUT);
            wait = std::min(wait, left);
        }
        return connection_.receive_some(buffer, size, static_cast<int>(wait.count()));
    }

private:
    platform::TcpConnection& connection_;
    std::chrono::milliseconds timeout_;
    std::optional<Clock::time_point> deadline_;
};

// The reply line of one proven request; every refusal is the same line, and no reason is kept.
std::string answer(Server& server, BufferedReader& reader, std::string_view type, std::uint64_t& unread_body) {
    std::optional<Request> request;
    std::uint64_t body_start = 0;
    try {
        request = read_request_rest(reader, type);
        RecordingStore& store = *server.store;
        switch (request->type) {
            case RequestType::file:
                unread_body = request->size;
                body_start = reader.body_bytes();
                store.store_file(reader, request->name, request->relative, request->size, request->digest);
                unread_body = request->size - (reader.body_bytes() - body_start);
                return std::string(PC_FILE_VERIFIED) + " " + request->digest;
            case RequestType::check_file:
                return store.has_file(request->name, request->relative, request->size, request->digest)
                           ? std::string(PC_FILE_VERIFIED) + " " + request->digest
                           : std::string(FILE_MISSING);
            case RequestType::finish_recording: {
                const FinishResult result = store.finish_recording(request->name, request->digest);
                const bool on_drive = result.google_drive_upload_completed && store.google_drive_matches(request->name);
                return std::string(on_drive ? GOOGLE_DRIVE_UPLOAD_VERIFIED : PC_RECORDING_VERIFIED) + " " +
                       request->digest;
            }
        }
    } catch (const ImportFailure&) {
    } catch (const std::system_error&) {
    } catch (const Json::exception&) {
    } catch (...) {
        // A connection thread must never end the program.
    }
    if (request && request->type == RequestType::file && unread_body > 0)
        unread_body = request->size - std::min(request->size, reader.body_bytes() - body_start);
    return std::string(REQUEST_REJECTED);
}

void serve_proven(Server& server, Proven& proven) {
    const auto timeout = server.limits.connection_timeout;
    SocketSource source(proven.connection, timeout);
    BufferedReader reader(source, proven.rest);
    std::uint64_t unread_body = 0;
    const std::string reply = answer(server, reader, proven.type, unread_body) + "\n";
    try {
        proven.connection.send_all(reply, static_cast<int>(timeout.count()));
        // Closing with unread bytes would reset the connection and could destroy the reply
        // before the recorder reads it: end our side, then read what is still coming, for a
        // time that lets a recorder sending at a megabyte a second finish its body.
        proven.connection.shutdown_send();
        source.set_deadline(Clock::now() + timeout + std::chrono::seconds(unread_body >> 20));
        std::vector<char> sink(64 * 1024);
        for (std::uint64_t left = unread_body + DRAIN_SLACK; left > 0;) {
            const std::size_t n = reader.read_some(sink.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, sink.size())));
            if (n == 0) break;
            left -= n;
        }
    } catch (const std::system_error&) {
        // The peer went away, stayed silent or ran out of time: nothing more to say to it.
    }
}

// A connection thread: serves its connection, then whatever proven connection waits next.
void serve_proven_connections(const std::shared_ptr<Server>& server, Proven proven) {
    platform::set_current_thread_name(CONNECTION_THREAD_NAME);
    for (;;) {
        serve_proven(*server, proven);
        proven.connection.close();
        std::lock_guard lock(server->mutex);
        if (server->waiting.empty()) {
            --server->active;
            break;
        }
        proven = std::move(server->waiting.front());
        server->waiting.pop_front();
    }
    server->changed.notify_all();
}

void hand_over(const std::shared_ptr<Server>& server, Proven proven) {
    {
        std::lock_guard lock(server->mutex);
        if (server->active >= server->limits.max_connections) {
            if (server->waiting.size() < server->unproven_cap) server->waiting.push_back(std::move(proven));
            else proven.connection.send_now(REJECTED_LINE);
            return;
        }
        ++server->active;
    }
    try {
        // Detached, so that closing the receiver never waits for a transfer, which may take
        // minutes: the thread holds the server, and through it the store, by shared pointer,
        // so what it uses lives as long as it runs; it ends with its connection (at the latest
        // a connection time-out after the last byte) and the proven ones still waiting.
        std::thread(serve_proven_connections, server, std::move(proven)).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the connection closes unanswered.
        std::lock_guard lock(server->mutex);
        --server->active;
    }
}

// The connections the serving thread holds while they have not proven the token, in the
// order of their accept. Only the serving thread touches them; they close with it.
class Unproven {
public:
    explicit Unproven(std::shared_ptr<Server> server)
        : server_(std::move(server)),
          head_timeout_(std::min(server_->limits.head_timeout, server_->limits.connection_timeout)),
          buffer_(std::max<std::size_t>(2 * MAX_LINE, DRAIN_SLACK)) {}

    std::vector<const platform::TcpConnection*> connections() const {
        std::vector<const platform::TcpConnection*> list;
        list.reserve(held_.size());
        for (const Held& held : held_) list.push_back(&held.connection);
        return list;
    }

    // Milliseconds until the next deadline, at most `slice`.
    int wait_ms(Clock::time_point now, std::chrono::milliseconds slice) const {
        auto wait = slice;
        for (const Held& held : held_)
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(held.deadline - now));
        return static_cast<int>(std::max<std::int64_t>(0, wait.count()));
    }

    void admit(platform::TcpConnection connection, Clock::time_point now) {
        if (held_.size() >= server_->unproven_cap) evict_one();
        std::string address = connection.peer_address();
        ++per_address_[address];
        held_.push_back(Held{std::move(connection), std::move(address), now + head_timeout_,
                             std::make_unique<RequestStart>(server_->token), 0});
    }

    // Closes the oldest connection of the address that holds the most; false when none is held.
    bool evict_one() {
        if (held_.empty()) return false;
        const auto most = std::max_element(per_address_.begin(), per_address_.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        const std::string address = most->first;
        const auto oldest = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.address == address; });
        if (oldest->start) oldest->connection.send_now(REJECTED_LINE);
        forget_(*oldest);
        held_.erase(oldest);
        return true;
    }

    // A head not complete by its deadline is refused; a refused connection is closed at the end of its drain.
    void expire(Clock::time_point now) {
        for (Held& held : held_) {
            if (now < held.deadline) continue;
            if (held.start) refuse_(held, now);
            else held.connection.close();
        }
        remove_closed_();
    }

    // Reads the connections that `ready` marks (in the order of connections()).
    void read(const std::vector<bool>& ready, Clock::time_point now) {
        for (std::size_t i = 0; i < held_.size() && i < ready.size(); ++i) {
            if (!ready[i]) continue;
            Held& held = held_[i];
            try {
                if (held.start) read_head_(held, now);
                else drop_(held);
            } catch (const std::system_error&) {
                held.connection.close();  // a reset: nothing to answer
            }
        }
        remove_closed_();
    }

private:
    struct Held {
        platform::TcpConnection connection;
        std::string address;
        Clock::time_point deadline;            // for the two lines, then for the drain after a refusal
        std::unique_ptr<RequestStart> start;   // absent once refused
        std::uint64_t dropped = 0;
    };

    void read_head_(Held& held, Clock::time_point now) {
        const auto got = held.connection.receive_now(buffer_.data(), std::min(buffer_.size(), held.start->room()));
        if (!got) return;
        if (*got == 0) {  // the stream ended before both lines
            refuse_(held, now);
            return;
        }
        switch (held.start->add(std::string_view(buffer_.data(), *got))) {
            case RequestStart::Verdict::more: break;
            case RequestStart::Verdict::unreadable:
            case RequestStart::Verdict::wrong_token: refuse_(held, now); break;
            case RequestStart::Verdict::proven:
                hand_over(server_, Proven{std::move(held.connection), held.start->type(), std::string(held.start->rest())});
                break;
        }
        // The token passed through this buffer.
        std::fill(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(*got), '\0');
    }

    void drop_(Held& held) {
        const auto got = held.connection.receive_now(buffer_.data(), buffer_.size());
        if (!got) return;
        held.dropped += *got;
        if (*got == 0 || held.dropped >= DRAIN_SLACK) held.connection.close();
    }

    // Answered at once, the sending side ended; what still comes is dropped until the drain ends.
    void refuse_(Held& held, Clock::time_point now) {
        held.connection.send_now(REJECTED_LINE);
        held.connection.shutdown_send();
        held.start.reset();
        held.deadline = now + server_->limits.refused_drain;
    }

    void forget_(const Held& held) {
        auto count = per_address_.find(held.address);
        if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
    }

    void remove_closed_() {
        const auto gone = std::remove_if(held_.begin(), held_.end(), [this](const Held& held) {
            if (held.connection.is_open()) return false;
            forget_(held);
            return true;
        });
        held_.erase(gone, held_.end());
    }

    std::shared_ptr<Server> server_;
    std::chrono::milliseconds head_timeout_;
    std::vector<Held> held_;
    std::map<std::string, int> per_address_;
    std::vector<char> buffer_;
};

// Waits half a slice (or less, when stopped) after the system refused a call of the loop.
void pause(Server& server) {
    std::unique_lock lock(server.mutex);
    server.changed.wait_for(lock, ACCEPT_SLICE, [&] { return server.stopping; });
}

// Accepts what the listen queue holds, up to a burst, so that the loop goes on reading.
void accept_waiting(const std::shared_ptr<Server>& server, Unproven& unproven, Clock::time_point now) {
    for (int i = 0; i < ACCEPT_BURST; ++i) {
        std::optional<platform::TcpConnection> connection;
        try {
            connection = server->listener.accept(0);
        } catch (const std::system_error& e) {
            // Out of descriptors: the oldest stranger of the busiest address makes room.
            const bool no_descriptors = e.code() == std::errc::too_many_files_open ||
                                        e.code() == std::errc::too_many_files_open_in_system;
            if (no_descriptors && unproven.evict_one()) continue;
            pause(*server);
            return;
        }
        if (!connection) return;
        unproven.admit(std::move(*connection), now);
    }
}

void serve(const std::shared_ptr<Server>& server) {
    platform::set_current_thread_name(SERVING_THREAD_NAME);
    {
        Unproven unproven(server);
        for (;;) {
            {
                std::lock_guard lock(server->mutex);
                if (server->stopping) break;
            }
            Clock::time_point now = Clock::now();
            unproven.expire(now);
            platform::TcpListener::Readable ready;
            try {
                // The loop looks for a stop twice a second however quiet the connections are.
                ready = server->listener.wait_readable(unproven.connections(), unproven.wait_ms(now, ACCEPT_SLICE));
            } catch (const std::system_error&) {
                pause(*server);
                continue;
            }
            now = Clock::now();
            unproven.read(ready.connections, now);
            if (ready.listener) accept_waiting(server, unproven, now);
        }
    }
    server->listener.close();
    {
        std::lock_guard lock(server->mutex);
        server->loop_ended = true;
    }
    server->changed.notify_all();
}

}  // namespace

}  // namespace detail

// ---------------------------------------------------------------- receiver

Receiver::Receiver(const fs::path& output, const fs::path& staging, std::string site_id, std::string token,
                   std::optional<fs::path> pc_recordings_path, GoogleDriveReader google_drive_reader, std::string host,
                   std::uint16_t port, detail::ServerLimits limits) {
    platform::keep_secrets_out_of_dumps();
    if (!valid_token(token)) throw std::invalid_argument("token must be 64 characters of 0-9 and a-f");
    store_ = std::make_shared<RecordingStore>(output, staging, std::move(site_id), std::move(pc_recordings_path),
                                              std::move(google_drive_reader));
    server_ = std::make_shared<detail::Server>(std::move(token), store_, host, port, limits);
    port_ = server_->listener.port();
}

Receiver::~Receiver() { close(); }

void Receiver::start() {
    {
        std::lock_guard lock(server_->mutex);
        if (thread_.joinable() || server_->stopping) throw std::logic_error("the receiver was started already");
    }
    thread_ = std::thread([server = server_] { detail::serve(server); });
}

void Receiver::close() {
    if (closed_) return;
    closed_ = true;
    {
        std::lock_guard lock(server_->mutex);
        server_->stopping = true;
    }
    server_->changed.notify_all();
    if (!thread_.joinable()) {
        std::lock_guard lock(server_->mutex);
        if (!server_->loop_ended) server_->listener.close();
        return;
    }
    std::unique_lock lock(server_->mutex);
    const bool ended = server_->changed.wait_for(lock, CLOSE_WAIT, [&] { return server_->loop_ended; });
    lock.unlock();
    if (ended)
        thread_.join();
    else
        // Not back from a system call within CLOSE_WAIT: the thread holds the server by shared
        // pointer, so nothing it uses goes away with the receiver, and it ends at its next
        // look at `stopping`.
        thread_.detach();
}
}  // namespace kestrova::e2
