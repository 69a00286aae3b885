// The random source, the constant-time comparison and SHA-256 through Windows' own
// cryptography (CNG, bcrypt.dll), so the Windows program carries no OpenSSL for them.

#include "base/crypto.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <windows.h>
#include <bcrypt.h>

namespace kestrova::crypto {

namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

// The SHA-256 provider, opened once for the process and shared by every hash (CNG allows
// that across threads).
BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        if (!succeeded(BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            return BCRYPT_ALG_HANDLE{};
        return opened;
    }();
    if (!provider) throw std::runtime_error("SHA-256 unavailable");
    return provider;
}

// CNG takes ULONG lengths: larger buffers go in pieces.
constexpr std::size_t MAX_PIECE = std::numeric_limits<ULONG>::max();

}  // namespace

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    for (std::size_t done = 0; done < count;) {
        const ULONG piece = static_cast<ULONG>(std::min(count - done, MAX_PIECE));
        if (!succeeded(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), piece,
                                       BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            throw std::runtime_error("secure random source failed");
        done += piece;
    }
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Every byte is looked at; the volatile sum keeps the compiler from stopping early.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

Sha256::Sha256() : context_(nullptr) {
    BCRYPT_HASH_HANDLE hash = nullptr;
    // No buffer of ours for the hash object: CNG allocates it and frees it with the handle.
    if (!succeeded(BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0)))
        throw std::runtime_error("SHA-256 unavailable");
    context_ = hash;
}

Sha256::~Sha256() {
    if (context_) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(context_));
}

void Sha256::update(const void* data, std::size_t size) {
    auto bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ULONG piece = static_cast<ULONG>(std::min(size, MAX_PIECE));
        if (!succeeded(BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(context_), const_cast<PUCHAR>(bytes), piece, 0)))
            throw std::runtime_error("SHA-256 update failed");
        bytes += piece;
        size -= piece;
    }
}

std::string Sha256::digest() {
    std::string digest(32, '\0');
    if (!succeeded(BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(context_), reinterpret_cast<PUCHAR>(digest.data()),
                                    static_cast<ULONG>(digest.size()), 0)))
        throw std::runtime_error("SHA-256 final failed");
    return digest;
}

}  // namespace kestrova::crypto
