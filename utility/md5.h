// MD5 message digest (RFC 1321) and its keyed form HMAC-MD5 (RFC 2104).
#pragma once

#include <cstddef>

namespace zu::crypto {

inline constexpr std::size_t md5_digest_size = 16;

// Running MD5 state with the pad blocks of the keyed form; owned by the caller, usable on the
// stack. The running state (count, chaining words, block buffer) is kept in the layout of the
// crypto primitive that computes it. Any thread, one at a time.
struct md5_context {
    alignas(8) unsigned char engine[128];
    unsigned char ipad[64];  // key XOR 0x36
    unsigned char opad[64];  // key XOR 0x5C
};

// Zero count, standard initial state.
void md5_init(md5_context* ctx);
// Feeds bytes; a null pointer or length 0 is ignored.
void md5_update(md5_context* ctx, const void* input, std::size_t length);
// Appends the padding and the bit length and writes the 16-byte digest.
void md5_final(md5_context* ctx, unsigned char output[md5_digest_size]);
// One-shot digest; does nothing (output untouched) for null or empty input.
void md5_digest(const void* input, std::size_t length, unsigned char output[md5_digest_size]);

// Keyed start; does nothing for a null or empty key. The message follows through md5_update.
void hmac_md5_init(md5_context* ctx, const void* key, std::size_t key_length);
// Keyed end.
void hmac_md5_final(md5_context* ctx, unsigned char output[md5_digest_size]);
// One-shot HMAC; does nothing unless key and data are both non-empty.
void hmac_md5_digest(const void* key, std::size_t key_length, const void* input, std::size_t length,
                     unsigned char output[md5_digest_size]);

}  // namespace zu::crypto
