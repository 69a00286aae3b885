#pragma once

// The PC side of the recorder's own Wi-Fi transfer: its configuration and the TCP server that
// answers the E2's requests (protocol.h) from the site's store (store.h), which keeps the
// history (history.h). Including this header gives all four.
//
// Strangers. The receiver listens on the site's network, so anyone there can connect; only
// the E2 knows the token. A connection that has not yet proven it costs no thread: the
// serving thread holds it, waits for all such connections at once and reads their first two
// lines as they come. It has HEAD_TIMEOUT (at most the connection time-out) from its accept
// for both lines; the token is compared the moment its line ends; a refusal is answered,
// the sending side ended at once, and the rest read and dropped for at most REFUSED_DRAIN
// (and 64 KiB). At most MAX_UNPROVEN such connections are held (and never more than a
// quarter of the process's open-file limit); one more, or running out of descriptors,
// closes the oldest connection of the address that holds the most, so a flood from one
// address never pushes out the E2 at another, and a stranger that has had the longest to
// prove itself goes first. Only a proven connection gets a thread, at most MAX_CONNECTIONS
// at once (the rest wait for the next free one); from then on the connection time-out
// applies to every receive, so a slow transfer lasts as long as its bytes keep coming, and
// the drain after its reply is bounded by the unread body plus 64 KiB and by the time-out
// plus a second per unread MiB. The wire protocol is the same for an E2 that keeps to it.
//
// Listening: on every interface by default (DEFAULT_HOST), or on one address when the
// configuration names it (`host`).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "e2/wifi/history.h"
#include "e2/wifi/protocol.h"
#include "e2/wifi/store.h"

namespace kestrova::e2 {

namespace fs = std::filesystem;

inline constexpr std::uint16_t DEFAULT_PORT = 45820;
inline constexpr std::string_view CONFIG_SCHEMA = "kestrova.e2-wifi-receiver.v1";
inline constexpr std::string_view DEFAULT_HOST = "0.0.0.0";
inline constexpr std::chrono::milliseconds CONNECTION_TIMEOUT{60000};
// The type and token lines of a request must have arrived this long after the accept: a
// third of a receive's time-out, room for a few lost packets on a poor link.
inline constexpr std::chrono::milliseconds HEAD_TIMEOUT{20000};
// After refusing a connection that never proved the token, what it still sends is dropped
// this long before the connection closes (closing at once could reset the refusal away).
inline constexpr std::chrono::milliseconds REFUSED_DRAIN{1000};
inline constexpr std::uintmax_t CONFIG_LIMIT = 16384;
// Connections that proved the token, served at once; further ones wait for a free thread.
inline constexpr int MAX_CONNECTIONS = 32;
// Connections held while they have not proven the token.
inline constexpr int MAX_UNPROVEN = 512;
inline constexpr const char* SERVING_THREAD_NAME = "kestrova-e2-wifi-receiver";

// The usable members of e2-wifi-receiver.json.
struct ReceiverConfig {
    std::string site_id;
    std::uint16_t port = DEFAULT_PORT;
    std::string token;  // the shared secret: never logged or shown, wiped with the value
    // The one IPv4 address to listen on (optional member `host`); every interface by default.
    std::string host = std::string(DEFAULT_HOST);
    ~ReceiverConfig();
    bool operator==(const ReceiverConfig&) const = default;
};

// The configuration for `site_id`, or absent when there is no usable file (missing, a link,
// not a regular file, larger than CONFIG_LIMIT): the receiver then stays off without a
// message. ImportFailure config_read / config_check for a file that is there but bad.
// The file holds the token: one readable or writable by others is made owner-only first,
// and one that cannot be is not used (config_read).
std::optional<ReceiverConfig> read_config(const fs::path& path, std::string_view site_id);

namespace detail {

// How long a connection may stay silent, and how many are served and held at once. Tests
// shorten and lower them; the desktop keeps the defaults.
struct ServerLimits {
    std::chrono::milliseconds connection_timeout = CONNECTION_TIMEOUT;
    int max_connections = MAX_CONNECTIONS;
    std::chrono::milliseconds head_timeout = HEAD_TIMEOUT;  // capped at connection_timeout
    int max_unproven = MAX_UNPROVEN;
    std::chrono::milliseconds refused_drain = REFUSED_DRAIN;
};

struct Server;

}  // namespace detail

// The TCP server for one site. Construction binds and listens (address reuse on) but does
// not serve; start() serves on the thread SERVING_THREAD_NAME, one further thread per
// connection that proved the token. Connection threads hold the store, so it lives as long
// as its last user.
class Receiver {
public:
    // A token that is not 64 hex digits: std::invalid_argument. A port that cannot be bound:
    // std::system_error.
    Receiver(const fs::path& output, const fs::path& staging, std::string site_id, std::string token,
             std::optional<fs::path> pc_recordings_path = std::nullopt, GoogleDriveReader google_drive_reader = nullptr,
             std::string host = std::string(DEFAULT_HOST), std::uint16_t port = DEFAULT_PORT,
             detail::ServerLimits limits = {});
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    std::uint16_t port() const { return port_; }
    const std::shared_ptr<RecordingStore>& store() const { return store_; }

    void start();
    // Stops accepting, closes the listening socket and waits at most 5 s for the serving
    // thread. Connections in progress are not waited for.
    void close();

private:
    std::shared_ptr<RecordingStore> store_;
    std::shared_ptr<detail::Server> server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    bool closed_ = false;
};

}  // namespace kestrova::e2
