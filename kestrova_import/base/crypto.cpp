/*
 * Wraps OpenSSL so that failures of its random source and digest become exceptions, and encodes
 * raw bytes as text. random_string draws on random_bytes, while the one-shot hashes run a Sha256
 * object through update and digest. Byte strings travel in std::string and may hold NUL, so their
 * size counts, not a terminator.
 */
#include "base/crypto.h"

#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kestrova::crypto {

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("secure random source failed");
    return out;
}

std::string random_string(std::size_t length, std::string_view alphabet) {
    // One random byte picks each character, hence at most 256; an empty alphabet would make 256 %
    // n divide by zero.
    if (alphabet.empty() || alphabet.size() > 256) throw std::invalid_argument("alphabet must hold 1 to 256 characters");
    // Rejection sampling keeps every character equally likely for any alphabet size.
    const unsigned n = static_cast<unsigned>(alphabet.size());
    // The largest multiple of n up to 256. With 62 characters it is 248, so bytes 248 to 255 are
    // dropped; otherwise c % n would favour the first 8 characters.
    const unsigned limit = 256 - (256 % n);
    std::string out;
    out.reserve(length);
    while (out.size() < length) {
        // Eight spare bytes make up for rejected ones; if they do not suffice, the loop draws
        // again for what is still missing.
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
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The bytes of "Man", 0x4D616E, split into 19, 22, 5 and 46, which gives "TWFu".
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
        // Eight bits fill two characters, the low four bits of the second being zero: "M" becomes
        // "TQ".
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
    for (unsigned char c : bytes) {
        // c is unsigned, so the shift gives 0 to 15 even for bytes from 0x80 up.
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // EVP_MD_CTX_free accepts null.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
        throw std::runtime_error("SHA-256 unavailable");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length) != 1)
        throw std::runtime_error("SHA-256 final failed");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.digest();
}

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

}  // namespace kestrova::crypto
