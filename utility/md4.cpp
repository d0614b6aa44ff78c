// MD4 (RFC 1320), written here because the crypto library keeps MD4 out of its default set.
#include "utility/md4.h"

#include <cstring>

#include "utility/detail/hash_common.h"

namespace zu::crypto {

namespace {

// Reads bytes least significant first whatever the host order: 01 02 03 04 gives 0x04030201.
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

// The shift s must be 1 to 31, because 0 would shift by 32; every step uses 3 to 19.
constexpr std::uint32_t rotl(std::uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

// The three rounds' steps, written so that the work that does not wait for the previous step
// (the message word, the constant, the parts of F and G without b) is done first: G, the
// majority, is (c & d) + (b & (c ^ d)), whose two parts never share a bit.
template <int S>
inline void step1(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                  std::uint32_t x) {
    // F picks c where b has a bit set and d elsewhere, written d ^ (b & (c ^ d)); round 1 adds no
    // constant.
    a = rotl((a + x) + (d ^ (b & (c ^ d))), S);
}
template <int S>
inline void step2(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                  std::uint32_t x) {
    a = rotl((a + x + 0x5A827999u + (c & d)) + (b & (c ^ d)), S);
}
template <int S>
inline void step3(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                  std::uint32_t x) {
    // Round 3 uses parity, b ^ c ^ d.
    a = rotl((a + x + 0x6ED9EBA1u) + (b ^ (c ^ d)), S);
}

// Every step spelled out: the message words are indexed by constants, so they stay in
// registers or are read straight from the block.
void md4_process(std::uint32_t state[4], const unsigned char* block) {
    // Each block's 16 words are loaded once in little-endian order; the three rounds read them in
    // different orders.
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = load_le32(block + 4 * i);
    }
    // Each step rotates the argument order (a, d, c, b), so no values are moved between steps.
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    // Round 1 takes the words in order 0 to 15 with shifts 3, 7, 11 and 19.
    step1<3>(a, b, c, d, x[0]);
    step1<7>(d, a, b, c, x[1]);
    step1<11>(c, d, a, b, x[2]);
    step1<19>(b, c, d, a, x[3]);
    step1<3>(a, b, c, d, x[4]);
    step1<7>(d, a, b, c, x[5]);
    step1<11>(c, d, a, b, x[6]);
    step1<19>(b, c, d, a, x[7]);
    step1<3>(a, b, c, d, x[8]);
    step1<7>(d, a, b, c, x[9]);
    step1<11>(c, d, a, b, x[10]);
    step1<19>(b, c, d, a, x[11]);
    step1<3>(a, b, c, d, x[12]);
    step1<7>(d, a, b, c, x[13]);
    step1<11>(c, d, a, b, x[14]);
    step1<19>(b, c, d, a, x[15]);

    // Round 2 takes the words by column, 0, 4, 8, 12, then 1, 5, 9, 13 and so on, with shifts 3,
    // 5, 9 and 13.
    step2<3>(a, b, c, d, x[0]);
    step2<5>(d, a, b, c, x[4]);
    step2<9>(c, d, a, b, x[8]);
    step2<13>(b, c, d, a, x[12]);
    step2<3>(a, b, c, d, x[1]);
    step2<5>(d, a, b, c, x[5]);
    step2<9>(c, d, a, b, x[9]);
    step2<13>(b, c, d, a, x[13]);
    step2<3>(a, b, c, d, x[2]);
    step2<5>(d, a, b, c, x[6]);
    step2<9>(c, d, a, b, x[10]);
    step2<13>(b, c, d, a, x[14]);
    step2<3>(a, b, c, d, x[3]);
    step2<5>(d, a, b, c, x[7]);
    step2<9>(c, d, a, b, x[11]);
    step2<13>(b, c, d, a, x[15]);

    // Round 3 takes the words in bit-reversed order, 0, 8, 4, 12, 2, 10, 6, 14, 1, 9, and so on,
    // with shifts 3, 9, 11 and 15.
    step3<3>(a, b, c, d, x[0]);
    step3<9>(d, a, b, c, x[8]);
    step3<11>(c, d, a, b, x[4]);
    step3<15>(b, c, d, a, x[12]);
    step3<3>(a, b, c, d, x[2]);
    step3<9>(d, a, b, c, x[10]);
    step3<11>(c, d, a, b, x[6]);
    step3<15>(b, c, d, a, x[14]);
    step3<3>(a, b, c, d, x[1]);
    step3<9>(d, a, b, c, x[9]);
    step3<11>(c, d, a, b, x[5]);
    step3<15>(b, c, d, a, x[13]);
    step3<3>(a, b, c, d, x[3]);
    step3<9>(d, a, b, c, x[11]);
    step3<11>(c, d, a, b, x[7]);
    step3<15>(b, c, d, a, x[15]);

    // The block's result is added onto the incoming state modulo 2^32.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// Whole blocks straight from the caller's bytes, the state kept in locals across them.
void md4_blocks(std::uint32_t state[4], const unsigned char* data, std::size_t blocks) {
    // Working on a local copy keeps the state from aliasing the caller's data, so it can stay in
    // registers across blocks.
    std::uint32_t local[4] = {state[0], state[1], state[2], state[3]};
    for (; blocks != 0; --blocks, data += 64) {
        md4_process(local, data);
    }
    state[0] = local[0];
    state[1] = local[1];
    state[2] = local[2];
    state[3] = local[3];
}

// Bundles the three entry points for the shared one-shot and keyed helpers.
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
    // The low word alone gives the buffered byte count, because 2^32 is a multiple of 64.
    std::size_t used = ctx->total[0] & 63u;
    // The count is 64-bit, so a carry reaches the high word: a low word of 0xFFFFFFF0 plus 32
    // bytes gives low 0x10 and high 1.
    const std::uint64_t total =
        ((static_cast<std::uint64_t>(ctx->total[1]) << 32) | ctx->total[0]) + length;
    ctx->total[0] = static_cast<std::uint32_t>(total);
    ctx->total[1] = static_cast<std::uint32_t>(total >> 32);

    // A partly filled buffer is completed first, and nothing is processed if the new bytes still
    // leave it short.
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
    if (length >= 64) {
        md4_blocks(ctx->state, data, length / 64);
        // Advances by whole blocks only: with a length of 200, three blocks take 192 bytes and 8
        // are buffered.
        data += length & ~static_cast<std::size_t>(63);
        length &= 63;
    }
    if (length != 0) {
        std::memcpy(ctx->buffer, data, length);
    }
}

void md4_final(md4_context* ctx, unsigned char output[md4_digest_size]) {
    if (ctx == nullptr || output == nullptr) {
        return;
    }
    // The bit length is the byte count times 8 as 64 bits, and the high word takes the top three
    // bits of the low word. It is computed before padding because md4_update then advances the
    // count.
    const std::uint32_t low = ctx->total[0] << 3;
    const std::uint32_t high = (ctx->total[1] << 3) | (ctx->total[0] >> 29);
    unsigned char length_bytes[8];
    store_le32(length_bytes, low);
    store_le32(length_bytes + 4, high);

    // A single 0x80 byte followed by zeros.
    static constexpr unsigned char padding[64] = {0x80};
    const std::size_t used = ctx->total[0] & 63u;
    // Pads so the buffered count reaches 56 modulo 64, leaving 8 bytes for the length: used 0
    // gives 56, 55 gives 1, 56 gives 64 and 63 gives 57. At least one byte is always added, so the
    // 0x80 always fits.
    const std::size_t pad = used < 56 ? 56 - used : 120 - used;
    md4_update(ctx, padding, pad);
    // These 8 bytes complete the last block, so the buffer ends empty.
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
