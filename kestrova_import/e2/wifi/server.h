#pragma once

// The PC side of the recorder's own Wi-Fi transfer. The E2 connects, sends one request per
// connection (a native file, the question whether the PC already has one, or "finish this
// recording") and reads one reply line. Files are verified by size and SHA-256 as they land
// in staging; finishing builds the same identity and metadata.json as the USB path
// (transport "wifi") and publishes the folder into the site's library under its unit id.
// A history remembers every finished recording and whether the desktop has uploaded it,
// so that the recorder is told the Drive copy is verified only after a fresh Drive lookup.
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

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2/recording.h"
#include "recording/drive_recording.h"
#include "recording/recording.h"

namespace kestrova::e2 {

namespace fs = std::filesystem;

inline constexpr std::uint16_t DEFAULT_PORT = 45820;
inline constexpr std::string_view CONFIG_SCHEMA = "kestrova.e2-wifi-receiver.v1";
inline constexpr std::string_view HISTORY_SCHEMA = "kestrova.e2-wifi-pc-recordings.v4";
inline constexpr std::string_view DEFAULT_HOST = "0.0.0.0";
// Longest protocol line in bytes, its line feed included.
inline constexpr std::size_t MAX_LINE = 1024;
inline constexpr std::uint64_t MAX_FILE_SIZE = std::uint64_t{1} << 38;  // 256 GiB
inline constexpr std::chrono::milliseconds CONNECTION_TIMEOUT{60000};
// The type and token lines of a request must have arrived this long after the accept: a
// third of a receive's time-out, room for a few lost packets on a poor link.
inline constexpr std::chrono::milliseconds HEAD_TIMEOUT{20000};
// After refusing a connection that never proved the token, what it still sends is dropped
// this long before the connection closes (closing at once could reset the refusal away).
inline constexpr std::chrono::milliseconds REFUSED_DRAIN{1000};
inline constexpr std::size_t RECEIVE_CHUNK = 1024 * 1024;
inline constexpr std::uintmax_t CONFIG_LIMIT = 16384;
// An entry takes about 2.3 kB, so this holds some 110,000 recordings. The history is never
// pruned (the recorder may ask about any recording again); it is read and written as a
// stream, so neither time nor memory depends on more than the entries themselves.
inline constexpr std::uintmax_t HISTORY_LIMIT = 256 * 1024 * 1024;
// Connections that proved the token, served at once; further ones wait for a free thread.
inline constexpr int MAX_CONNECTIONS = 32;
// Connections held while they have not proven the token.
inline constexpr int MAX_UNPROVEN = 512;
inline constexpr const char* SERVING_THREAD_NAME = "kestrova-e2-wifi-receiver";
inline constexpr std::string_view TRANSPORT = "wifi";

inline constexpr std::string_view FILE_REQUEST = "KESTROVA-E2-FILE 1";
inline constexpr std::string_view CHECK_FILE_REQUEST = "KESTROVA-E2-CHECK-FILE 1";
inline constexpr std::string_view FINISH_RECORDING_REQUEST = "KESTROVA-E2-FINISH-RECORDING 1";
inline constexpr std::string_view PC_FILE_VERIFIED = "PC_FILE_VERIFIED";
inline constexpr std::string_view FILE_MISSING = "FILE_MISSING";
inline constexpr std::string_view GOOGLE_DRIVE_UPLOAD_VERIFIED = "GOOGLE_DRIVE_UPLOAD_VERIFIED";
inline constexpr std::string_view PC_RECORDING_VERIFIED = "PC_RECORDING_VERIFIED";
inline constexpr std::string_view REQUEST_REJECTED = "REQUEST_REJECTED";

inline constexpr const char* MSG_CONFIG_READ = "E2のWi-Fi受信設定を読み込めません。";
inline constexpr const char* MSG_CONFIG_CHECK = "E2のWi-Fi受信設定を確認できません。";
inline constexpr const char* MSG_HISTORY_READ = "E2のWi-Fi受信履歴を読み込めません。";
inline constexpr const char* MSG_HISTORY_CHECK = "E2のWi-Fi受信履歴を確認できません。";
inline constexpr const char* MSG_HISTORY_AMBIGUOUS = "E2のWi-Fi受信履歴を特定できません。";
inline constexpr const char* MSG_STORE_FOLDER = "Wi-Fi受信の保存先を利用できません。";
inline constexpr const char* MSG_REQUEST_READ = "Wi-Fi受信の要求を読み込めません。";
inline constexpr const char* MSG_AUTHENTICATION = "Wi-Fi受信の認証に失敗しました。";
inline constexpr const char* MSG_REQUEST_TYPE = "Wi-Fi受信の要求を確認できません。";
inline constexpr const char* MSG_FILE_INFO = "Wi-Fi受信のファイル情報を確認できません。";
inline constexpr const char* MSG_FILE_PATH = "Wi-Fi受信の録画パスを確認できません。";
inline constexpr const char* MSG_FILE_DIFFERS = "同じ名前のE2録画が以前の受信内容と異なります。";
inline constexpr const char* MSG_RECEIVE_CUT = "E2からのWi-Fi受信が途中で切れました。";
inline constexpr const char* MSG_FILE_SHA256 = "E2から受信したファイルのSHA-256が一致しません。";
inline constexpr const char* MSG_FINISH_INFO = "Wi-Fi受信の録画情報を確認できません。";
inline constexpr const char* MSG_RECORDING_INCOMPLETE = "Wi-Fiで受信したE2録画が揃っていません。";
inline constexpr const char* MSG_MANIFEST_MISMATCH = "E2録画の一覧とSHA-256が一致しません。";
inline constexpr const char* MSG_DEVICE_METADATA = "E2録画の情報を読み込めません。";
inline constexpr const char* MSG_DRIVE_LOOKUP = "Google Drive上のE2録画を確認できません。";
// A second connection for a file (or a finish) of a recording that another connection is
// still receiving. Like every refusal it travels only as REQUEST_REJECTED.
inline constexpr const char* MSG_IN_FLIGHT = "同じE2録画を別の接続で受信しています。";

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
// message. ImportFailure MSG_CONFIG_READ / MSG_CONFIG_CHECK for a file that is there but bad.
// The file holds the token: one readable or writable by others is made owner-only first,
// and one that cannot be is not used (MSG_CONFIG_READ).
std::optional<ReceiverConfig> read_config(const fs::path& path, std::string_view site_id);

// 64 characters of 0-9 and a-f.
bool valid_token(std::string_view token);

// A published recording.
struct PcRecording {
    std::string recording_name;
    std::string unit_id;
    fs::path path;  // the published folder
    bool operator==(const PcRecording&) const = default;
};

// The current Drive snapshot of one unit id, or absent when Drive holds none. May throw.
using GoogleDriveReader = std::function<std::optional<DriveRecording>(const std::string& unit_id)>;

// Where a file body comes from: the connection, or in tests any stream of bytes.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to `size` bytes; 0 at the end of the stream. Errors and time-outs throw std::system_error.
    virtual std::size_t read_some(char* buffer, std::size_t size) = 0;
};

// What the history remembers of one finished recording; `files` in native order.
struct HistoryEntry {
    std::string unit_id;
    std::string manifest;
    bool google_drive_upload_completed = false;
    std::array<FileRecord, NATIVE_FILES.size()> files;
    bool operator==(const HistoryEntry&) const = default;
};

struct FinishResult {
    PcRecording recording;
    bool google_drive_upload_completed = false;
};

// Staging, publication and the history of one site's Wi-Fi recordings. Thread-safe: files
// of one recording arrive in parallel, finishes run one at a time, and the desktop polls
// new_pc_recording_count() while either runs.
class RecordingStore {
public:
    // Resolves both folders, loads the history (its failures propagate) and creates the
    // folders owner-only. Either folder being a link: MSG_STORE_FOLDER.
    RecordingStore(const fs::path& output, const fs::path& staging, std::string site_id,
                   std::optional<fs::path> pc_recordings_path = std::nullopt,
                   GoogleDriveReader google_drive_reader = nullptr);
    ~RecordingStore();
    RecordingStore(const RecordingStore&) = delete;
    RecordingStore& operator=(const RecordingStore&) = delete;

    const fs::path& output() const { return output_; }
    const fs::path& staging() const { return staging_; }
    const std::string& site_id() const { return site_id_; }

    // staging / name / relative, for a recording name and one of the native paths, with no
    // link below staging; else MSG_FILE_PATH.
    fs::path file_path(std::string_view name, std::string_view relative) const;

    // Receives one file body of exactly `size` bytes from `stream` into staging, verified
    // against `digest`. A file already stored with those bytes returns at once without
    // reading the body. Throws ImportFailure (or std::system_error); a partial file never stays.
    void store_file(ByteSource& stream, std::string_view name, std::string_view relative, std::uint64_t size,
                    std::string_view digest);

    // Whether the PC holds that file: from the history after a recorded upload, else the
    // published folder, else staging.
    bool has_file(std::string_view name, std::string_view relative, std::uint64_t size,
                  std::string_view digest) const;

    // Checks the whole recording against the manifest digest, writes its metadata.json,
    // verifies and publishes it, and records it in the history.
    FinishResult finish_recording(std::string_view name, std::string_view expected_manifest);

    // After a verified upload: false when no entry has that unit id.
    bool mark_google_drive_upload_completed(std::string_view unit_id);

    // True only when the upload is recorded and a fresh Drive lookup matches all 14 native
    // files. A failing lookup: MSG_DRIVE_LOOKUP.
    bool google_drive_matches(std::string_view recording_name) const;

    // Published since construction, in publication order.
    std::vector<PcRecording> new_pc_recordings() const;
    // The desktop's poll: takes the store lock only to read the count.
    std::size_t new_pc_recording_count() const;

private:
    class InFlight;
    std::optional<HistoryEntry> entry_copy_(std::string_view name) const;
    void save_history_() const;
    fs::path folder_to_finish_(std::string_view name, const std::optional<HistoryEntry>& previous,
                               std::string_view expected_manifest) const;
    // A published Wi-Fi copy of `name` that the history does not know, holding `manifest`.
    std::optional<fs::path> unrecorded_copy_(std::string_view name, std::string_view manifest) const;

    fs::path output_;
    fs::path staging_;
    std::string site_id_;
    std::optional<fs::path> history_path_;
    GoogleDriveReader google_drive_reader_;

    // The store lock: the history and its file. Never held while hashing or while Drive is asked.
    mutable std::mutex mutex_;
    std::map<std::string, HistoryEntry> history_;
    // The list the desktop polls every second has a lock of its own, so that the poll never
    // waits for a history being saved.
    mutable std::mutex recordings_mutex_;
    std::vector<PcRecording> new_pc_recordings_;

    // Finishes run one at a time; the store lock is taken inside only for short steps.
    std::mutex finish_mutex_;
    std::unique_ptr<InFlight> in_flight_;
};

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

namespace detail {

// Lines and file bodies of one connection come through this one buffer, so a body that
// follows its head in the same packet is never lost.
class BufferedReader final : public ByteSource {
public:
    explicit BufferedReader(ByteSource& source) : source_(source) {}
    // Starts with bytes already received from `source` (at most the buffer's size).
    BufferedReader(ByteSource& source, std::string_view received);
    // One line without its line feed, or absent: nothing arrived, MAX_LINE + 1 bytes arrived
    // without the line ending, the stream ended first, or a byte above 127.
    std::optional<std::string> read_line();
    std::size_t read_some(char* buffer, std::size_t size) override;
    // Bytes handed out by read_some (the body so far).
    std::uint64_t body_bytes() const { return body_bytes_; }

private:
    bool fill_();
    ByteSource& source_;
    std::array<char, 16384> buffer_{};
    std::size_t begin_ = 0, end_ = 0;
    std::uint64_t body_bytes_ = 0;
};

enum class RequestType { file, check_file, finish_recording };

struct Request {
    RequestType type = RequestType::file;
    std::string name;
    std::string relative;  // FILE and CHECK-FILE
    std::uint64_t size = 0;
    std::string digest;    // FILE and CHECK-FILE: the file's; FINISH-RECORDING: the manifest
};

// Where the protocol line at the start of `bytes` ends: `complete` with its length (the line
// feed not counted), `refused` once it can no longer be a line (MAX_LINE bytes without a
// line feed, or a byte above 127), else `incomplete`.
struct LineEnd {
    enum class State { incomplete, refused, complete } state = State::incomplete;
    std::size_t length = 0;
};
LineEnd scan_line(std::string_view bytes);

// The first two lines of a request (type and token) as they arrive in pieces, for the
// serving thread, which holds connections that have not proven the token without a thread
// each. The token is compared in constant time the moment its line ends.
class RequestStart {
public:
    enum class Verdict { more, unreadable, wrong_token, proven };
    explicit RequestStart(std::string_view token) : token_(token) {}
    // The most bytes worth receiving next: what both lines could still take at their longest.
    std::size_t room() const;
    // Adds received bytes (no more once the verdict is not `more`).
    Verdict add(std::string_view bytes);
    // After `proven`: the type line, and the bytes that came after the token line.
    const std::string& type() const { return type_; }
    std::string_view rest() const { return std::string_view(bytes_).substr(rest_at_); }
    // Overwrites what was received (the token among it).
    ~RequestStart();
    RequestStart(const RequestStart&) = delete;
    RequestStart& operator=(const RequestStart&) = delete;

private:
    std::string_view token_;
    std::string bytes_;
    std::string type_;
    std::size_t rest_at_ = 0;
};

// Reads the head of one request: the type, the token (compared in constant time before the
// type is looked at) and the type's lines up to the empty terminator. Throws ImportFailure
// with the protocol's messages.
Request read_request(BufferedReader& reader, std::string_view token);
// The type's lines after the token, up to the empty terminator, for a proven `type`.
Request read_request_rest(BufferedReader& reader, std::string_view type);

// One or more digits, leading zeros allowed, at most MAX_FILE_SIZE.
std::optional<std::uint64_t> parse_size(std::string_view text);

// The history file's exact bytes, written entry by entry (the same form write_private_json
// gives the equivalent JSON).
std::string history_text(std::string_view site_id, const std::map<std::string, HistoryEntry>& history);

// Test seam: called before each file is hashed while a recording is finished.
void set_finish_hash_hook(std::function<void()> hook);

}  // namespace detail

}  // namespace kestrova::e2
