/*
 * Checks the MD4, MD5 and SHA-1 digests and their HMAC forms against published known answers,
 * against OpenSSL's EVP_Digest and HMAC, and against themselves when the input arrives in pieces.
 * The family template binds each algorithm's free functions into static members that return hex
 * strings. Those members fill an algorithm record, so each test loops over the records instead of
 * repeating itself per algorithm.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

#include "utility/md4.h"
#include "utility/md5.h"
#include "utility/sha1.h"

namespace {

using namespace zu::crypto;

// Lowercase hex, high nibble first: byte 0xA5 becomes "a5".
std::string hex(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string repeat(const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += piece;
    }
    return out;
}

// A run of count copies of one byte, used for the keys and data of the RFC 2202 cases.
std::string bytes(unsigned char value, std::size_t count) {
    return std::string(count, static_cast<char>(value));
}

// One digest family behind a common face, so the cases below run for all three.
struct algorithm {
    const char* name;
    std::size_t size;
    // Each member returns a hex digest; streamed feeds the input in pieces of the given size, and
    // hmac_streamed feeds it one byte at a time.
    std::string (*digest)(const std::string&);
    std::string (*streamed)(const std::string&, std::size_t piece);
    std::string (*hmac)(const std::string& key, const std::string& data);
    std::string (*hmac_streamed)(const std::string& key, const std::string& data);
    // OpenSSL's matching EVP_MD getter; it is null for MD4, which therefore sits out the reference
    // comparison.
    const EVP_MD* (*reference)();
};

// The parameters are the context type, the digest size in bytes and the plain and HMAC entry
// points, all fixed at compile time. Each instance is therefore a set of plain functions that fit
// the pointer fields of algorithm.
template <class Ctx, std::size_t N, void (*Init)(Ctx*),
          void (*Update)(Ctx*, const void*, std::size_t), void (*Final)(Ctx*, unsigned char*),
          void (*Digest)(const void*, std::size_t, unsigned char*),
          void (*HInit)(Ctx*, const void*, std::size_t), void (*HFinal)(Ctx*, unsigned char*),
          void (*HDigest)(const void*, std::size_t, const void*, std::size_t, unsigned char*)>
struct family {
    static std::string digest(const std::string& data) {
        unsigned char out[N];
        // The one-shot form leaves its output untouched for empty input (see the last test), so an
        // empty message goes through init and final to still yield the digest of nothing.
        if (data.empty()) {
            Ctx ctx;
            Init(&ctx);
            Final(&ctx, out);
        } else {
            Digest(data.data(), data.size(), out);
        }
        return hex(out, N);
    }
    static std::string streamed(const std::string& data, std::size_t piece) {
        Ctx ctx;
        Init(&ctx);
        for (std::size_t at = 0; at < data.size(); at += piece) {
            // The last piece takes only what is left: 1000 bytes in pieces of 64 end with a piece
            // of 40.
            Update(&ctx, data.data() + at, std::min(piece, data.size() - at));
        }
        unsigned char out[N];
        Final(&ctx, out);
        return hex(out, N);
    }
    static std::string hmac(const std::string& key, const std::string& data) {
        unsigned char out[N];
        HDigest(key.data(), key.size(), data.data(), data.size(), out);
        return hex(out, N);
    }
    static std::string hmac_streamed(const std::string& key, const std::string& data) {
        Ctx ctx;
        HInit(&ctx, key.data(), key.size());
        // The HMAC context is fed through the plain Update, one byte per call, so the inner hash
        // reaches every block boundary through separate calls.
        for (char c : data) {
            Update(&ctx, &c, 1);
        }
        unsigned char out[N];
        HFinal(&ctx, out);
        return hex(out, N);
    }
};

using md4_family = family<md4_context, 16, md4_init, md4_update, md4_final, md4_digest,
                          hmac_md4_init, hmac_md4_final, hmac_md4_digest>;
using md5_family = family<md5_context, 16, md5_init, md5_update, md5_final, md5_digest,
                          hmac_md5_init, hmac_md5_final, hmac_md5_digest>;
using sha1_family = family<sha1_context, 20, sha1_init, sha1_update, sha1_final, sha1_digest,
                           hmac_sha1_init, hmac_sha1_final, hmac_sha1_digest>;

const algorithm md4_alg{"md4",
                        16,
                        md4_family::digest,
                        md4_family::streamed,
                        md4_family::hmac,
                        md4_family::hmac_streamed,
                        nullptr};
const algorithm md5_alg{"md5",
                        16,
                        md5_family::digest,
                        md5_family::streamed,
                        md5_family::hmac,
                        md5_family::hmac_streamed,
                        EVP_md5};
const algorithm sha1_alg{"sha1",
                         20,
                         sha1_family::digest,
                         sha1_family::streamed,
                         sha1_family::hmac,
                         sha1_family::hmac_streamed,
                         EVP_sha1};

// The 62-character alphabet and the eighty digits are inputs from the RFC 1320 and 1321 suites.
const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const std::string digits80 = repeat("1234567890", 8);

TEST(HashTest, KnownAnswers) {
    struct kat {
        const algorithm* alg;
        std::string input;
        const char* expected;
    };
    const kat cases[] = {
        // RFC 1320
        {&md4_alg, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {&md4_alg, "a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {&md4_alg, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {&md4_alg, "message digest", "d9130a8164549fe818874806e1c7014b"},
        {&md4_alg, "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {&md4_alg, alnum, "043f8582f241db351ce627e153e7f0e4"},
        {&md4_alg, digits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
        // RFC 1321
        {&md5_alg, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {&md5_alg, "a", "0cc175b9c0f1b6a831c399e269772661"},
        {&md5_alg, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {&md5_alg, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {&md5_alg, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {&md5_alg, alnum, "d174ab98d277d9f5a5611c2c9f419d9f"},
        {&md5_alg, digits80, "57edf4a22be3c955ac49da2e2107b67a"},
        // FIPS 180
        {&sha1_alg, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {&sha1_alg, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {&sha1_alg, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {&sha1_alg, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const kat& c : cases) {
        // Only the first 40 characters name the case, so the million-byte input does not flood the
        // trace.
        SCOPED_TRACE(std::string(c.alg->name) + " of " + c.input.substr(0, 40));
        EXPECT_EQ(c.alg->digest(c.input), c.expected);
    }
}

TEST(HashTest, HmacKnownAnswers) {
    struct kat {
        const algorithm* alg;
        std::string key;
        std::string data;
        const char* expected;
    };
    // An 80-byte key, longer than the 64-byte block, so HMAC hashes it before use.
    const std::string big_key = bytes(0xAA, 80);
    const std::string key25 =
        "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"
        "\x11\x12\x13\x14\x15\x16\x17\x18\x19";
    const std::string hash_key_first = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::string two_blocks =
        "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";
    const kat cases[] = {
        // RFC 2202
        {&md5_alg, bytes(0x0B, 16), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {&md5_alg, "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {&md5_alg, bytes(0xAA, 16), bytes(0xDD, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
        {&md5_alg, key25, bytes(0xCD, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
        {&md5_alg, bytes(0x0C, 16), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {&md5_alg, big_key, hash_key_first, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {&md5_alg, big_key, two_blocks, "6f630fad67cda0ee1fb1f562db3aa53e"},
        {&sha1_alg, bytes(0x0B, 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {&sha1_alg, "Jefe", "what do ya want for nothing?",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {&sha1_alg, bytes(0xAA, 20), bytes(0xDD, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {&sha1_alg, key25, bytes(0xCD, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {&sha1_alg, bytes(0x0C, 20), "Test With Truncation",
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {&sha1_alg, big_key, hash_key_first, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {&sha1_alg, big_key, two_blocks, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        // HMAC-MD4 has no published vectors; these come from an independent implementation.
        {&md4_alg, bytes(0x0B, 16), "Hi There", "90a79458f58f437e21f169cdba283da6"},
        {&md4_alg, "Jefe", "what do ya want for nothing?", "be192c588a8e914d8a59b474a828128f"},
        {&md4_alg, big_key, hash_key_first, "545b8f2577657042df628fbb98430d5f"},
    };
    for (const kat& c : cases) {
        SCOPED_TRACE(std::string(c.alg->name) + " hmac of " + c.data);
        // Each vector runs through both the one-shot form and the byte-at-a-time form, and both
        // must give the expected answer.
        EXPECT_EQ(c.alg->hmac(c.key, c.data), c.expected);
        EXPECT_EQ(c.alg->hmac_streamed(c.key, c.data), c.expected);
    }
}

// Pieces that end before, at and after a block boundary must not change the digest.
TEST(HashTest, PiecewiseFeedingMatchesOneCall) {
    std::string message;
    for (int i = 0; i < 1000; ++i) {
        // The bytes vary with i, so a misplaced or dropped byte changes the digest.
        message += static_cast<char>(i * 7 + 3);
    }
    for (const algorithm* alg : {&md4_alg, &md5_alg, &sha1_alg}) {
        const std::string whole = alg->digest(message);
        // Sizes 55, 56, 63, 64 and 65 end pieces just before, at and after the points where the
        // 64-byte blocks and the padding's length field fall.
        for (std::size_t piece : {1, 55, 56, 63, 64, 65, 128}) {
            SCOPED_TRACE(std::string(alg->name) + " piece " + std::to_string(piece));
            EXPECT_EQ(alg->streamed(message, piece), whole);
        }
    }
}

// Message lengths around the padding boundary (55/56/64 bytes), against the crypto library.
TEST(HashTest, MatchesReferenceAcrossLengthsAndKeySizes) {
    std::string data;
    for (int i = 0; i < 200; ++i) {
        data += static_cast<char>(i * 31 + 1);
    }
    for (const algorithm* alg : {&md5_alg, &sha1_alg}) {
        // Covers every length from 1 to 200 bytes, so one, two and several blocks are checked,
        // along with each padding boundary on the way.
        for (std::size_t len = 1; len <= data.size(); ++len) {
            unsigned char ref[EVP_MAX_MD_SIZE];
            unsigned int ref_len = 0;
            EVP_Digest(data.data(), len, ref, &ref_len, alg->reference(), nullptr);
            ASSERT_EQ(alg->digest(data.substr(0, len)), hex(ref, ref_len)) << alg->name << len;
        }
        // Keys of 63, 64 and 65 bytes straddle the rule that hashes long keys first.
        for (std::size_t key_len : {1, 20, 63, 64, 65, 130}) {
            const std::string key = data.substr(0, key_len);
            unsigned char ref[EVP_MAX_MD_SIZE];
            unsigned int ref_len = 0;
            // OpenSSL's HMAC is the reference for each key length, over the full 200 bytes of
            // data.
            HMAC(alg->reference(), key.data(), static_cast<int>(key.size()),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), ref, &ref_len);
            EXPECT_EQ(alg->hmac(key, data), hex(ref, ref_len)) << alg->name << key_len;
        }
    }
}

TEST(HashTest, LongKeyIsReplacedByItsDigestAndBlockSizedKeyIsNot) {
    for (const algorithm* alg : {&md4_alg, &md5_alg, &sha1_alg}) {
        SCOPED_TRACE(alg->name);
        for (std::size_t key_len : {64, 65}) {
            const std::string key(key_len, 'k');
            std::string key_digest = alg->digest(key);
            std::string raw;
            // Turns the hex digest back into raw bytes, two hex digits per byte, so it can be
            // passed as a key.
            for (std::size_t i = 0; i < key_digest.size(); i += 2) {
                raw += static_cast<char>(std::stoi(key_digest.substr(i, 2), nullptr, 16));
            }
            // A 64-byte key fits the block and is used as is, so its result must differ from its
            // digest's. A 65-byte key is replaced by its digest, so the two results must match.
            if (key_len == 64) {
                EXPECT_NE(alg->hmac(key, "data"), alg->hmac(raw, "data"));
            } else {
                EXPECT_EQ(alg->hmac(key, "data"), alg->hmac(raw, "data"));
            }
        }
    }
}

TEST(HashTest, OneShotFormsLeaveOutputUntouchedForEmptyInput) {
    unsigned char out[20];
    const unsigned char untouched[20] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                         11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    // Fills the output with a known pattern, runs one call and checks that no byte changed.
    auto check = [&](auto call) {
        std::memcpy(out, untouched, sizeof(out));
        call();
        EXPECT_EQ(0, std::memcmp(out, untouched, sizeof(out)));
    };
    check([&] { md4_digest("x", 0, out); });
    // A null pointer with a nonzero length also counts as empty input.
    check([&] { md5_digest(nullptr, 5, out); });
    check([&] { sha1_digest("", 0, out); });
    // The HMAC one-shot forms likewise write nothing when either the key or the data is empty or
    // null.
    check([&] { hmac_md4_digest("k", 1, "x", 0, out); });
    check([&] { hmac_md5_digest("", 0, "data", 4, out); });
    check([&] { hmac_sha1_digest(nullptr, 3, "data", 4, out); });
    check([&] { hmac_sha1_digest("k", 1, nullptr, 4, out); });
}

}  // namespace
