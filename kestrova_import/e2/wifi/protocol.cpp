/*
 * Reads the text lines that open a request and hands on the body bytes behind them. A request can
 * be read from a blocking source with read_request, or its first two lines gathered piecemeal by
 * RequestStart; in both ways the token is compared before the type is judged. read_request_rest
 * then takes the lines that belong to the type. scan_line holds the line rules for both ways, so
 * they accept the same lines.
 */
#include "e2/wifi/protocol.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/failure.h"
#include "platform/secrets.h"
#include "recording/recording.h"

namespace kestrova::e2 {

bool valid_token(std::string_view token) { return full_match(HASH(), token); }

namespace detail {

BufferedReader::BufferedReader(ByteSource& source, std::string_view received) : source_(source) {
    // Bytes already received are served before the source is read, so they must fit the buffer
    // whole.
    if (received.size() > buffer_.size()) throw std::invalid_argument("more received bytes than the buffer holds");
    std::memcpy(buffer_.data(), received.data(), received.size());
    end_ = received.size();
}

bool BufferedReader::fill_() {
    // Overwrites the buffer, so it may be called only when every byte in it has been used. False
    // means the source gave nothing more.
    begin_ = 0;
    end_ = source_.read_some(buffer_.data(), buffer_.size());
    return end_ > 0;
}

LineEnd scan_line(std::string_view bytes) {
    // The line feed counts towards MAX_LINE, so the longest content is MAX_LINE - 1 bytes.
    const std::string_view within = bytes.substr(0, MAX_LINE);
    const std::size_t feed = within.find('\n');
    const std::string_view content = within.substr(0, feed);
    // Only bytes before the line feed are tested, because those after it may be a binary body. A
    // bad byte refuses the line even before its feed has come.
    if (std::any_of(content.begin(), content.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }))
        return {LineEnd::State::refused, 0};
    if (feed != std::string_view::npos) return {LineEnd::State::complete, feed};
    return {within.size() >= MAX_LINE ? LineEnd::State::refused : LineEnd::State::incomplete, 0};
}

std::optional<std::string> BufferedReader::read_line() {
    std::string line;
    for (;;) {
        // A source that ends inside a line gives no line; the part already read is dropped.
        if (begin_ == end_ && !fill_()) return std::nullopt;
        const char* start = buffer_.data() + begin_;
        // Never past the line feed (a body may follow), never past the longest line.
        const std::size_t take = std::min(end_ - begin_, MAX_LINE - line.size());
        const void* feed = std::memchr(start, '\n', take);
        const std::size_t count = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - start) + 1 : take;
        line.append(start, count);
        begin_ += count;
        const LineEnd end = scan_line(line);
        if (end.state == LineEnd::State::refused) return std::nullopt;
        if (end.state == LineEnd::State::complete) {
            // Cuts the line feed only; a carriage return before it stays in the line.
            line.resize(end.length);
            return line;
        }
    }
}

std::size_t BufferedReader::read_some(char* buffer, std::size_t size) {
    std::size_t count;
    if (begin_ < end_) {
        // Buffered bytes are returned alone, without topping up from the source: with 100 left and
        // 4096 asked for, this call gives 100 and the next one reads on.
        count = std::min(size, end_ - begin_);
        std::memcpy(buffer, buffer_.data() + begin_, count);
        begin_ += count;
    } else {
        // Large reads go straight into the caller's buffer.
        count = size == 0 ? 0 : source_.read_some(buffer, size);
    }
    // Counts only bytes taken through this method, not those of the request lines.
    body_bytes_ += count;
    return count;
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
    if (!ascii::digits(text)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so a very long number stops at the first value above the limit
        // instead of being multiplied further.
        if (value > MAX_FILE_SIZE) return std::nullopt;
    }
    return value;
}

// The gathered bytes include the presented token, so they are wiped before the memory is released.
RequestStart::~RequestStart() { platform::wipe(bytes_); }

std::size_t RequestStart::room() const {
    const LineEnd first = scan_line(bytes_);
    // Until the first line is complete it is reckoned at its longest. A first line of 10
    // characters makes the total 11 + MAX_LINE, less what is already held.
    const std::size_t both = (first.state == LineEnd::State::complete ? first.length + 1 : MAX_LINE) + MAX_LINE;
    return both > bytes_.size() ? both - bytes_.size() : 1;
}

RequestStart::Verdict RequestStart::add(std::string_view bytes) {
    // Pieces may split anywhere: both lines are scanned again from the start at each call, until
    // the verdict is no longer `more`.
    bytes_.append(bytes);
    const LineEnd first = scan_line(bytes_);
    if (first.state == LineEnd::State::refused) return Verdict::unreadable;
    if (first.state == LineEnd::State::incomplete) return Verdict::more;
    const std::string_view after = std::string_view(bytes_).substr(first.length + 1);
    const LineEnd second = scan_line(after);
    if (second.state == LineEnd::State::refused) return Verdict::unreadable;
    if (second.state == LineEnd::State::incomplete) return Verdict::more;
    // Compared in constant time, so the duration does not tell how much of the token was right.
    // type_ is set only after this.
    if (!crypto::constant_time_equal(after.substr(0, second.length), token_)) return Verdict::wrong_token;
    type_ = bytes_.substr(0, first.length);
    // The two ones are the line feeds: a type of 4 and a token of 64 characters put the rest at
    // 70.
    rest_at_ = first.length + 1 + second.length + 1;
    return Verdict::proven;
}

namespace {

std::string request_line(BufferedReader& reader) {
    auto text = reader.read_line();
    if (!text) throw ImportFailure(WifiFailure::request_read);
    return std::move(*text);
}

}  // namespace

Request read_request(BufferedReader& reader, std::string_view token) {
    const std::string type = request_line(reader);
    std::string presented = request_line(reader);
    const bool matches = crypto::constant_time_equal(presented, token);
    // Wiped before the throw, so that neither outcome leaves the presented token behind.
    platform::wipe(presented);
    if (!matches) throw ImportFailure(WifiFailure::authentication);
    return read_request_rest(reader, type);
}

Request read_request_rest(BufferedReader& reader, std::string_view type) {
    auto line = [&reader] { return request_line(reader); };
    Request request;
    if (type == FILE_REQUEST || type == CHECK_FILE_REQUEST) {
        request.type = type == FILE_REQUEST ? RequestType::file : RequestType::check_file;
        request.name = line();
        request.relative = line();
        const std::string size = line();
        request.digest = line();
        // The empty line closes the request, leaving the reader at the first byte of the body.
        if (!line().empty()) throw ImportFailure(WifiFailure::file_info);
        // Judged only after all lines are taken, so a request that breaks off is reported as
        // request_read, not as a bad size. Name, path and digest are passed on as they came.
        const auto parsed = parse_size(size);
        if (!parsed) throw ImportFailure(WifiFailure::file_info);
        request.size = *parsed;
    } else if (type == FINISH_RECORDING_REQUEST) {
        request.type = RequestType::finish_recording;
        request.name = line();
        request.digest = line();
        if (!line().empty()) throw ImportFailure(WifiFailure::finish_info);
    } else {
        throw ImportFailure(WifiFailure::request_type);
    }
    return request;
}

}  // namespace detail

}  // namespace kestrova::e2
