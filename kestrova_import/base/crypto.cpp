// What needs no system library: drawing from an alphabet, the encodings, one-shot digests.
// The random source and SHA-256 itself are the system's part: crypto_openssl.cpp (Linux and
// macOS) or crypto_windows.cpp (CNG), which the build picks.

#include "base/crypto.h"

#include <stdexcept>

namespace kestrova::crypto {

std::string random_string(std::size_t length, std::string_view alphabet) {
    // An empty alphabet would mean a remainder by zero, and one random byte cannot choose among
    // more than 256 characters.
    if (alphabet.empty() || alphabet.size() > 256) throw std::invalid_argument("alphabet must hold 1 to 256 characters");
    // Rejection sampling keeps every character equally likely for any alphabet size.
    const unsigned n = static_cast<unsigned>(alphabet.size());
    // The largest multiple of n up to 256. For 62 characters it is 248: bytes 248 to 255 are
    // discarded, as they would favour the first 8 characters. For 64 it is 256 and nothing is
    // discarded.
    const unsigned limit = 256 - (256 % n);
    std::string out;
    out.reserve(length);
    while (out.size() < length) {
        // The 8 extra bytes make up for discarded ones; if they do not suffice, the outer loop
        // draws again for what is missing.
        std::string pool = random_bytes(length - out.size() + 8);
        for (unsigned char c : pool) {
            if (c >= limit) continue;
            out.push_back(alphabet[c % n]);
            if (out.size() == length) break;
        }
    }
    return out;
}

std::string base64url(std::string_view bytes) {
    static constexpr char table[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Room for whole groups of four, an upper bound: a single last byte writes only two
    // characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form a 24-bit number, read as four 6-bit indexes from the top.
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(table[(v >> 18) & 63]);
        out.push_back(table[(v >> 12) & 63]);
        out.push_back(table[(v >> 6) & 63]);
        out.push_back(table[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // The missing low bits are zero: the single byte 0xFF gives indexes 63 and 48, written
        // "_w".
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out.push_back(table[(v >> 18) & 63]);
        out.push_back(table[(v >> 12) & 63]);
    } else if (rest == 2) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out.push_back(table[(v >> 18) & 63]);
        out.push_back(table[(v >> 12) & 63]);
        out.push_back(table[(v >> 6) & 63]);
    }
    return out;
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so bytes from 0x80 up do not become negative indexes.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Each call has its own hash object, and a failure in it reaches the caller as an exception.
std::string sha256(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.digest();
}

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

}  // namespace kestrova::crypto
