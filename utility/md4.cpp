// MD4 (RFC 1320), written here because the crypto library keeps MD4 out of its default set.
#include "utility/md4.h"

#include <cstring>
#include <initializer_list>

#include "utility/detail/hash_common.h"

namespace zu::crypto {

namespace {

std::uint32_t load_le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void store_le32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

constexpr std::uint32_t rotl(std::uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

// The three rounds' steps; F and G in the forms with fewest operations, and the sums that do
// not wait for the previous step taken first.
template <int S>
inline void step1(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                  std::uint32_t x) {
    a = rotl((a + x) + (d ^ (b & (c ^ d))), S);
}
template <int S>
inline void step2(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                  std::uint32_t x) {
    a = rotl((a + x + 0x5A827999u) + ((b & (c | d)) | (c & d)), S);
}
template <int S>
inline void step3(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                  std::uint32_t x) {
    a = rotl((a + x + 0x6ED9EBA1u) + (b ^ c ^ d), S);
}

void md4_process(std::uint32_t state[4], const unsigned char block[64]) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = load_le32(block + 4 * i);
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    for (int i = 0; i < 16; i += 4) {
        step1<3>(a, b, c, d, x[i + 0]);
        step1<7>(d, a, b, c, x[i + 1]);
        step1<11>(c, d, a, b, x[i + 2]);
        step1<19>(b, c, d, a, x[i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        step2<3>(a, b, c, d, x[i + 0]);
        step2<5>(d, a, b, c, x[i + 4]);
        step2<9>(c, d, a, b, x[i + 8]);
        step2<13>(b, c, d, a, x[i + 12]);
    }
    for (int k : {0, 2, 1, 3}) {
        step3<3>(a, b, c, d, x[k + 0]);
        step3<9>(d, a, b, c, x[k + 8]);
        step3<11>(c, d, a, b, x[k + 4]);
        step3<15>(b, c, d, a, x[k + 12]);
    }

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

constexpr detail::hash_functions<md4_context> md4_functions{md4_init, md4_update, md4_final};

}  // namespace

void md4_init(md4_context* ctx) {
    if (ctx == nullptr) {
        return;
    }
    ctx->total[0] = 0;
    ctx->total[1] = 0;
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xEFCDAB89u;
    ctx->state[2] = 0x98BADCFEu;
    ctx->state[3] = 0x10325476u;
}

void md4_update(md4_context* ctx, const void* input, std::size_t length) {
    if (ctx == nullptr || input == nullptr || length == 0) {
        return;
    }
    const auto* data = static_cast<const unsigned char*>(input);
    std::size_t used = ctx->total[0] & 63u;
    const std::uint64_t total =
        ((static_cast<std::uint64_t>(ctx->total[1]) << 32) | ctx->total[0]) + length;
    ctx->total[0] = static_cast<std::uint32_t>(total);
    ctx->total[1] = static_cast<std::uint32_t>(total >> 32);

    if (used != 0) {
        const std::size_t fill = 64 - used;
        if (length < fill) {
            std::memcpy(ctx->buffer + used, data, length);
            return;
        }
        std::memcpy(ctx->buffer + used, data, fill);
        md4_process(ctx->state, ctx->buffer);
        data += fill;
        length -= fill;
    }
    while (length >= 64) {
        md4_process(ctx->state, data);
        data += 64;
        length -= 64;
    }
    if (length != 0) {
        std::memcpy(ctx->buffer, data, length);
    }
}

void md4_final(md4_context* ctx, unsigned char output[md4_digest_size]) {
    if (ctx == nullptr || output == nullptr) {
        return;
    }
    const std::uint32_t low = ctx->total[0] << 3;
    const std::uint32_t high = (ctx->total[1] << 3) | (ctx->total[0] >> 29);
    unsigned char length_bytes[8];
    store_le32(length_bytes, low);
    store_le32(length_bytes + 4, high);

    static constexpr unsigned char padding[64] = {0x80};
    const std::size_t used = ctx->total[0] & 63u;
    const std::size_t pad = used < 56 ? 56 - used : 120 - used;
    md4_update(ctx, padding, pad);
    md4_update(ctx, length_bytes, 8);
    for (int i = 0; i < 4; ++i) {
        store_le32(output + 4 * i, ctx->state[i]);
    }
}

void md4_digest(const void* input, std::size_t length, unsigned char output[md4_digest_size]) {
    detail::hash_digest<md4_digest_size>(md4_functions, input, length, output);
}

void hmac_md4_init(md4_context* ctx, const void* key, std::size_t key_length) {
    detail::hmac_init<md4_digest_size>(md4_functions, ctx, key, key_length);
}

void hmac_md4_final(md4_context* ctx, unsigned char output[md4_digest_size]) {
    detail::hmac_final<md4_digest_size>(md4_functions, ctx, output);
}

void hmac_md4_digest(const void* key, std::size_t key_length, const void* input, std::size_t length,
                     unsigned char output[md4_digest_size]) {
    detail::hmac_digest<md4_digest_size>(md4_functions, key, key_length, input, length, output);
}

}  // namespace zu::crypto
