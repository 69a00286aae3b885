#pragma once

// Secure randomness, SHA-256, constant-time comparison and the byte encodings the
// program writes (hex, URL-safe Base64). The randomness and SHA-256 come from OpenSSL, on
// Windows from the system's CNG.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::crypto {

// Cryptographically secure random bytes from the operating system's source.
std::string random_bytes(std::size_t count);
// `length` characters, each drawn independently and uniformly from `alphabet`.
std::string random_string(std::size_t length, std::string_view alphabet);

// URL-safe Base64 (RFC 4648 section 5) without trailing "=".
std::string base64url(std::string_view bytes);
// Lowercase hexadecimal of bytes.
std::string hex(std::string_view bytes);
// Compares in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// Streaming SHA-256 (OpenSSL's EVP interface; CNG's hash objects on Windows).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    // The 32 digest bytes; the object cannot be updated afterwards.
    std::string digest();
    // Lowercase hex of the digest; the object cannot be updated afterwards.
    std::string hex_digest() { return hex(digest()); }

private:
    void* context_;
};

// The 32 digest bytes of `data`.
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

}  // namespace kestrova::crypto
