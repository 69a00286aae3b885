// libFuzzer target: the bytes of one Wi-Fi connection through the line reader and the
// request parser, and through the serving thread's reading of the type and token lines,
// delivered in pieces of varying size as a socket would.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "e2/wifi/server.h"

namespace {

namespace e2 = kestrova::e2;

constexpr std::string_view TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class Pieces final : public e2::ByteSource {
public:
    Pieces(const std::uint8_t* data, std::size_t size, std::size_t piece) : data_(data), size_(size), piece_(piece) {}
    std::size_t read_some(char* buffer, std::size_t size) override {
        std::size_t n = size < piece_ ? size : piece_;
        if (n > size_ - position_) n = size_ - position_;
        for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(data_[position_ + i]);
        position_ += n;
        return n;
    }
    std::size_t position() const { return position_; }

private:
    const std::uint8_t* data_;
    std::size_t size_, piece_, position_ = 0;
};

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses how the stream is cut into pieces; the rest is the connection.
    const std::size_t piece = 1 + data[0] % 64 * (data[0] >= 128 ? 1024 : 1);
    const std::uint8_t* bytes = data + 1;
    const std::size_t length = size - 1;

    {
        Pieces source(bytes, length, piece);
        e2::detail::BufferedReader reader(source);
        try {
            const e2::detail::Request request = e2::detail::read_request(reader, TOKEN);
            if (request.type != e2::detail::RequestType::finish_recording) require(request.size <= e2::MAX_FILE_SIZE);
            // The body comes after the head from the same buffer, never more than was sent.
            char body[4096];
            std::uint64_t left = request.size;
            while (left > 0) {
                const std::size_t n = reader.read_some(body, left < sizeof body ? static_cast<std::size_t>(left) : sizeof body);
                if (n == 0) break;
                left -= n;
            }
            require(reader.body_bytes() <= length);
        } catch (const kestrova::ImportFailure&) {
        }
        require(source.position() <= length);
    }
    {
        // The serving thread's reading of the first two lines, fed in pieces of at most what
        // it asks for, comes to the same verdict as the line reader and the token comparison,
        // and hands on exactly the bytes after the token line.
        Pieces source(bytes, length, piece);
        e2::detail::BufferedReader reader(source);
        const auto type = reader.read_line();
        const auto token = type ? reader.read_line() : std::nullopt;
        using Verdict = e2::detail::RequestStart::Verdict;
        const Verdict expected = !type || !token ? Verdict::unreadable
                                 : *token == TOKEN ? Verdict::proven
                                                   : Verdict::wrong_token;
        e2::detail::RequestStart start(TOKEN);
        Verdict verdict = Verdict::more;
        std::size_t fed = 0;
        while (verdict == Verdict::more && fed < length) {
            std::size_t n = start.room() < piece ? start.room() : piece;
            if (n > length - fed) n = length - fed;
            verdict = start.add(std::string_view(reinterpret_cast<const char*>(bytes) + fed, n));
            fed += n;
        }
        if (verdict == Verdict::more) verdict = Verdict::unreadable;  // the stream ended first
        require(verdict == expected);
        if (verdict == Verdict::proven) {
            require(start.type() == *type);
            const std::size_t head = type->size() + 1 + token->size() + 1;
            require(fed >= head && start.rest() == std::string_view(reinterpret_cast<const char*>(bytes) + head, fed - head));
            require(fed <= 2 * e2::MAX_LINE);
        }
    }
    {
        // Whatever comes, a line is ASCII, holds no line feed and fits MAX_LINE with its own.
        Pieces source(bytes, length, piece);
        e2::detail::BufferedReader reader(source);
        std::size_t consumed = 0;
        while (auto line = reader.read_line()) {
            require(line->size() < e2::MAX_LINE);
            for (char c : *line) require(c != '\n' && static_cast<unsigned char>(c) <= 127);
            consumed += line->size() + 1;
            require(consumed <= length);
        }
    }
    return 0;
}
