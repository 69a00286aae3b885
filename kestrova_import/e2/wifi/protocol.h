#pragma once

// The line protocol of the recorder's own Wi-Fi transfer. The E2 connects, sends one request
// per connection (a native file, the question whether the PC already has one, or "finish this
// recording") and reads one reply line. A request is its type line, the shared token, the
// type's own lines and an empty line; a file's body follows at once. Lines are ASCII, at most
// MAX_LINE bytes with their line feed; every refusal is the one reply REQUEST_REJECTED.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "e2/wifi/failure.h"

namespace kestrova::e2 {

// Longest protocol line in bytes, its line feed included.
inline constexpr std::size_t MAX_LINE = 1024;
inline constexpr std::uint64_t MAX_FILE_SIZE = std::uint64_t{1} << 38;  // 256 GiB

inline constexpr std::string_view FILE_REQUEST = "KESTROVA-E2-FILE 1";
inline constexpr std::string_view CHECK_FILE_REQUEST = "KESTROVA-E2-CHECK-FILE 1";
inline constexpr std::string_view FINISH_RECORDING_REQUEST = "KESTROVA-E2-FINISH-RECORDING 1";
inline constexpr std::string_view PC_FILE_VERIFIED = "PC_FILE_VERIFIED";
inline constexpr std::string_view FILE_MISSING = "FILE_MISSING";
inline constexpr std::string_view GOOGLE_DRIVE_UPLOAD_VERIFIED = "GOOGLE_DRIVE_UPLOAD_VERIFIED";
inline constexpr std::string_view PC_RECORDING_VERIFIED = "PC_RECORDING_VERIFIED";
inline constexpr std::string_view REQUEST_REJECTED = "REQUEST_REJECTED";

// 64 characters of 0-9 and a-f.
bool valid_token(std::string_view token);

// Where a file body comes from: the connection, or in tests any stream of bytes.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to `size` bytes; 0 at the end of the stream. Errors and time-outs throw std::system_error.
    virtual std::size_t read_some(char* buffer, std::size_t size) = 0;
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

}  // namespace detail

}  // namespace kestrova::e2
