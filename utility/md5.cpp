// MD5 over the crypto library's primitive; the interface and the keyed form are ours.

// The plain MD5 calls keep the running state in a caller-owned record, which the newer
// context objects of the library do not allow.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "utility/md5.h"

#include <new>

#include <openssl/md5.h>

#include "utility/detail/hash_common.h"

namespace zu::crypto {

namespace {

static_assert(sizeof(MD5_CTX) <= sizeof(md5_context::engine));
static_assert(alignof(MD5_CTX) <= 8);

MD5_CTX* engine(md5_context* ctx) {
    return std::launder(reinterpret_cast<MD5_CTX*>(ctx->engine));
}

constexpr detail::hash_functions<md5_context> md5_functions{md5_init, md5_update, md5_final};

}  // namespace

void md5_init(md5_context* ctx) {
    if (ctx == nullptr) {
        return;
    }
    MD5_Init(new (ctx->engine) MD5_CTX);
}

void md5_update(md5_context* ctx, const void* input, std::size_t length) {
    if (ctx == nullptr || input == nullptr || length == 0) {
        return;
    }
    MD5_Update(engine(ctx), input, length);
}

void md5_final(md5_context* ctx, unsigned char output[md5_digest_size]) {
    if (ctx == nullptr || output == nullptr) {
        return;
    }
    MD5_Final(output, engine(ctx));
}

void md5_digest(const void* input, std::size_t length, unsigned char output[md5_digest_size]) {
    detail::hash_digest<md5_digest_size>(md5_functions, input, length, output);
}

void hmac_md5_init(md5_context* ctx, const void* key, std::size_t key_length) {
    detail::hmac_init<md5_digest_size>(md5_functions, ctx, key, key_length);
}

void hmac_md5_final(md5_context* ctx, unsigned char output[md5_digest_size]) {
    detail::hmac_final<md5_digest_size>(md5_functions, ctx, output);
}

void hmac_md5_digest(const void* key, std::size_t key_length, const void* input, std::size_t length,
                     unsigned char output[md5_digest_size]) {
    detail::hmac_digest<md5_digest_size>(md5_functions, key, key_length, input, length, output);
}

}  // namespace zu::crypto
