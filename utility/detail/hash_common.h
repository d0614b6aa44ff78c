// Shared one-shot and keyed (HMAC, RFC 2104) forms of the library's message digests. Included
// only by the digest sources; every digest has 64-byte blocks.
#pragma once

#include <cstddef>
#include <cstring>

#include <openssl/crypto.h>

namespace zu::crypto::detail {

inline constexpr std::size_t hash_block_size = 64;

// The three operations of one digest over its caller-owned context.
template <class Context>
struct hash_functions {
    void (*init)(Context*);
    void (*update)(Context*, const void*, std::size_t);
    void (*final)(Context*, unsigned char*);
};

inline void wipe(void* data, std::size_t size) {
    OPENSSL_cleanse(data, size);
}

// Init, update, final; the context is wiped. Empty input leaves the output untouched.
template <std::size_t DigestSize, class Context>
void hash_digest(const hash_functions<Context>& hash, const void* input, std::size_t length,
                 unsigned char* output) {
    if (input == nullptr || length == 0 || output == nullptr) {
        return;
    }
    Context ctx;
    hash.init(&ctx);
    hash.update(&ctx, input, length);
    hash.final(&ctx, output);
    wipe(&ctx, sizeof(ctx));
}

// Keyed start: a key longer than a block is replaced by its digest; both pad blocks take the
// key, and the inner one is fed in. Nothing happens for an empty key.
template <std::size_t DigestSize, class Context>
void hmac_init(const hash_functions<Context>& hash, Context* ctx, const void* key,
               std::size_t key_length) {
    if (ctx == nullptr || key == nullptr || key_length == 0) {
        return;
    }
    unsigned char key_digest[DigestSize];
    const unsigned char* key_bytes = static_cast<const unsigned char*>(key);
    if (key_length > hash_block_size) {
        hash.init(ctx);
        hash.update(ctx, key, key_length);
        hash.final(ctx, key_digest);
        key_bytes = key_digest;
        key_length = DigestSize;
    }
    std::memset(ctx->ipad, 0x36, hash_block_size);
    std::memset(ctx->opad, 0x5C, hash_block_size);
    for (std::size_t i = 0; i < key_length; ++i) {
        ctx->ipad[i] ^= key_bytes[i];
        ctx->opad[i] ^= key_bytes[i];
    }
    wipe(key_digest, sizeof(key_digest));
    hash.init(ctx);
    hash.update(ctx, ctx->ipad, hash_block_size);
}

// Keyed end: outer digest over the outer pad block and the inner digest.
template <std::size_t DigestSize, class Context>
void hmac_final(const hash_functions<Context>& hash, Context* ctx, unsigned char* output) {
    if (ctx == nullptr || output == nullptr) {
        return;
    }
    unsigned char inner[DigestSize];
    hash.final(ctx, inner);
    hash.init(ctx);
    hash.update(ctx, ctx->opad, hash_block_size);
    hash.update(ctx, inner, DigestSize);
    hash.final(ctx, output);
    wipe(inner, sizeof(inner));
}

// One-shot HMAC; nothing happens unless key and data are both non-empty.
template <std::size_t DigestSize, class Context>
void hmac_digest(const hash_functions<Context>& hash, const void* key, std::size_t key_length,
                 const void* input, std::size_t length, unsigned char* output) {
    if (key == nullptr || key_length == 0 || input == nullptr || length == 0 || output == nullptr) {
        return;
    }
    Context ctx;
    hmac_init<DigestSize>(hash, &ctx, key, key_length);
    hash.update(&ctx, input, length);
    hmac_final<DigestSize>(hash, &ctx, output);
    wipe(&ctx, sizeof(ctx));
}

}  // namespace zu::crypto::detail
