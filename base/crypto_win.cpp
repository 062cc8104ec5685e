#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>
#include <vector>

#include "base/crypto.h"

namespace zc {

namespace {

// Algorithm providers are costly to open and safe to share between threads, so each is opened once.
BCRYPT_ALG_HANDLE provider(bool hmac) {
    static BCRYPT_ALG_HANDLE plain = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
        return h;
    }();
    static BCRYPT_ALG_HANDLE keyed = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                        BCRYPT_ALG_HANDLE_HMAC_FLAG)))
            h = nullptr;
        return h;
    }();
    BCRYPT_ALG_HANDLE h = hmac ? keyed : plain;
    if (!h) throw std::runtime_error("SHA-256 unavailable");
    return h;
}

struct Hash {
    BCRYPT_HASH_HANDLE h = nullptr;
    std::vector<UCHAR> object;

    Hash(bool hmac, const void* key, size_t keyLen) {
        BCRYPT_ALG_HANDLE alg = provider(hmac);
        DWORD objLen = 0, got = 0;
        if (!BCRYPT_SUCCESS(BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objLen),
                                              sizeof objLen, &got, 0)))
            throw std::runtime_error("SHA-256 unavailable");
        object.resize(objLen);
        static UCHAR empty = 0;
        PUCHAR k = keyLen ? static_cast<PUCHAR>(const_cast<void*>(key)) : (hmac ? &empty : nullptr);
        if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, &h, object.data(), objLen, k, ULONG(keyLen), 0)))
            throw std::runtime_error("SHA-256 unavailable");
    }
    ~Hash() {
        if (h) BCryptDestroyHash(h);
    }
    void update(const void* p, size_t n) {
        auto* b = static_cast<PUCHAR>(const_cast<void*>(p));
        while (n) {
            ULONG chunk = n > 0x40000000 ? 0x40000000 : ULONG(n);
            BCryptHashData(h, b, chunk, 0);
            b += chunk;
            n -= chunk;
        }
    }
    Digest finish() {
        Digest d{};
        BCryptFinishHash(h, d.data(), ULONG(d.size()), 0);
        return d;
    }
};

}  // namespace

struct Sha256::Impl {
    std::unique_ptr<Hash> hash = std::make_unique<Hash>(false, nullptr, 0);
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;

void Sha256::update(const void* p, size_t n) {
    if (n) impl_->hash->update(p, n);
}

Digest Sha256::finish() {
    Digest d = impl_->hash->finish();
    // A finished CNG hash cannot take more data; start a fresh one for the next message.
    impl_->hash = std::make_unique<Hash>(false, nullptr, 0);
    return d;
}

Digest hmacSha256(const void* key, size_t keyLen, const void* msg, size_t msgLen) {
    Hash h(true, key, keyLen);
    h.update(msg, msgLen);
    return h.finish();
}

bool secureRandom(void* p, size_t n) {
    auto* b = static_cast<PUCHAR>(p);
    while (n) {
        ULONG chunk = n > 0x40000000 ? 0x40000000 : ULONG(n);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, b, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        b += chunk;
        n -= chunk;
    }
    return true;
}

}  // namespace zc
