// SHA-1 over the crypto library's primitive; the interface and the keyed form are ours.

// The plain SHA1 calls keep the running state in a caller-owned record, which the newer
// context objects of the library do not allow.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "utility/sha1.h"

#include <new>

#include <openssl/sha.h>

#include "utility/detail/hash_common.h"

namespace zu::crypto {

namespace {

static_assert(sizeof(SHA_CTX) <= sizeof(sha1_context::engine));
static_assert(alignof(SHA_CTX) <= 8);

SHA_CTX* engine(sha1_context* ctx) {
    return std::launder(reinterpret_cast<SHA_CTX*>(ctx->engine));
}

constexpr detail::hash_functions<sha1_context> sha1_functions{sha1_init, sha1_update, sha1_final};

}  // namespace

void sha1_init(sha1_context* ctx) {
    if (ctx == nullptr) {
        return;
    }
    SHA1_Init(new (ctx->engine) SHA_CTX);
}

void sha1_update(sha1_context* ctx, const void* input, std::size_t length) {
    if (ctx == nullptr || input == nullptr || length == 0) {
        return;
    }
    SHA1_Update(engine(ctx), input, length);
}

void sha1_final(sha1_context* ctx, unsigned char output[sha1_digest_size]) {
    if (ctx == nullptr || output == nullptr) {
        return;
    }
    SHA1_Final(output, engine(ctx));
}

void sha1_digest(const void* input, std::size_t length, unsigned char output[sha1_digest_size]) {
    detail::hash_digest<sha1_digest_size>(sha1_functions, input, length, output);
}

void hmac_sha1_init(sha1_context* ctx, const void* key, std::size_t key_length) {
    detail::hmac_init<sha1_digest_size>(sha1_functions, ctx, key, key_length);
}

void hmac_sha1_final(sha1_context* ctx, unsigned char output[sha1_digest_size]) {
    detail::hmac_final<sha1_digest_size>(sha1_functions, ctx, output);
}

void hmac_sha1_digest(const void* key, std::size_t key_length, const void* input,
                      std::size_t length, unsigned char output[sha1_digest_size]) {
    detail::hmac_digest<sha1_digest_size>(sha1_functions, key, key_length, input, length, output);
}

}  // namespace zu::crypto
