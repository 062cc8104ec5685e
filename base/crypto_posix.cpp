#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

#include "base/crypto.h"

namespace zc {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(const void* p, size_t n) {
    if (n) EVP_DigestUpdate(impl_->ctx, p, n);
}

Digest Sha256::finish() {
    Digest d{};
    unsigned len = 0;
    EVP_DigestFinal_ex(impl_->ctx, d.data(), &len);
    // Ready for another message, as a fresh object would be.
    EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
    return d;
}

Digest hmacSha256(const void* key, size_t keyLen, const void* msg, size_t msgLen) {
    Digest d{};
    unsigned len = 0;
    static const unsigned char empty = 0;
    if (!HMAC(EVP_sha256(), keyLen ? key : &empty, int(keyLen), msgLen ? static_cast<const unsigned char*>(msg) : &empty,
              msgLen, d.data(), &len))
        throw std::runtime_error("HMAC-SHA256 failed");
    return d;
}

bool secureRandom(void* p, size_t n) {
    auto* b = static_cast<unsigned char*>(p);
    while (n) {
        int chunk = n > INT_MAX ? INT_MAX : int(n);
        if (RAND_bytes(b, chunk) != 1) return false;
        b += chunk;
        n -= size_t(chunk);
    }
    return true;
}

}  // namespace zc
