// MD4 message digest (RFC 1320) and its keyed form HMAC-MD4 (RFC 2104).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zu::crypto {

inline constexpr std::size_t md4_digest_size = 16;

// Running MD4 state with the pad blocks of the keyed form; owned by the caller, usable on the
// stack. Any thread, one at a time.
struct md4_context {
    std::uint32_t total[2];  // bytes fed so far: low word, high word
    std::uint32_t state[4];
    unsigned char buffer[64];
    unsigned char ipad[64];  // key XOR 0x36
    unsigned char opad[64];  // key XOR 0x5C
};

// Zero count, standard initial state.
void md4_init(md4_context* ctx);
// Feeds bytes; a null pointer or length 0 is ignored.
void md4_update(md4_context* ctx, const void* input, std::size_t length);
// Appends the padding and the bit length and writes the 16-byte digest.
void md4_final(md4_context* ctx, unsigned char output[md4_digest_size]);
// One-shot digest; does nothing (output untouched) for null or empty input.
void md4_digest(const void* input, std::size_t length, unsigned char output[md4_digest_size]);

// Keyed start; does nothing for a null or empty key. The message follows through md4_update.
void hmac_md4_init(md4_context* ctx, const void* key, std::size_t key_length);
// Keyed end.
void hmac_md4_final(md4_context* ctx, unsigned char output[md4_digest_size]);
// One-shot HMAC-MD4; does nothing unless key and data are both non-empty.
void hmac_md4_digest(const void* key, std::size_t key_length, const void* input, std::size_t length,
                     unsigned char output[md4_digest_size]);

}  // namespace zu::crypto
