/*
 * Tests the AES wrapper and its raw block functions: known single-block answers for the three key
 * sizes, the refusal of other key lengths and bad arguments, and the framing used by
 * encrypt_string and encrypt. That framing copies a plain prefix unchanged and pads the rest to
 * whole 16-byte blocks. It also covers use in place and how decryption judges the padding. The
 * expected padded body comes from OpenSSL's EVP AES-128-ECB with its default PKCS #7 padding, so
 * the wrapper's body is compared against an independent implementation. Hex helpers let the
 * vectors be written as text.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "utility/aes.h"

namespace {

using zu::crypto::aes;
using zu::crypto::aes_block;
using zu::crypto::aes_schedule;
using zu::crypto::aes_set_key;

// Reads two hex digits at a time into one byte. The loop condition drops a trailing odd digit, so
// "abc" yields the single byte 0xab.
std::string unhex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Writes two lower-case digits per byte, high nibble first, so byte 0x3c becomes "3c". Lower case
// matters because the expected vectors below are compared as lower-case strings.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Views the string's bytes as the unsigned pointer the cipher API takes. The pointer is valid only
// while that string lives and is not modified.
const unsigned char* u8(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// This 16-byte key is used by most tests and is also the key given to the OpenSSL reference, whose
// AES-128-ECB cipher needs exactly 16 bytes.
const std::string key128 = unhex("000102030405060708090a0b0c0d0e0f");

// Returns an object keyed with the bit length eight times the key's byte count, so 16 bytes give
// 128. EXPECT is used rather than ASSERT because gtest's ASSERT macros only compile in functions
// returning void; a failed key is reported and the test goes on.
aes keyed(const std::string& key = key128) {
    aes cipher;
    EXPECT_EQ(0, cipher.set_key(u8(key), static_cast<int>(key.size() * 8)));
    return cipher;
}

TEST(AesTest, SingleBlockFipsVectorsBothDirections) {
    struct kat {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const kat cases[] = {
        // Appendix B
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
        // Appendix C.1 to C.3
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const kat& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string key = unhex(c.key);
        aes_schedule schedule;
        ASSERT_EQ(0, aes_set_key(&schedule, u8(key), static_cast<int>(key.size() * 8)));
        std::string block = unhex(c.plain);
        auto* data = reinterpret_cast<unsigned char*>(block.data());
        // The second argument of aes_block selects the direction: 1 enciphers and 0 deciphers.
        // Input and output are the same pointer here, so the block is turned back and forth in
        // place.
        aes_block(&schedule, 1, data, data);
        EXPECT_EQ(hex(block), c.cipher);
        aes_block(&schedule, 0, data, data);
        EXPECT_EQ(hex(block), c.plain);

        // The framed form of one block is that block's ciphertext and a padding block.
        aes cipher = keyed(key);
        std::string framed;
        ASSERT_TRUE(cipher.encrypt_string(unhex(c.plain), 0, framed));
        // Only the first 16 bytes are compared. With prefix 0 a 16-byte input frames to 32 bytes,
        // and the second block holds padding only.
        EXPECT_EQ(hex(framed.substr(0, 16)), c.cipher);
    }
}

// Both the object and the raw schedule setter return -1 for every length other than 128, 192 and
// 256. A length of 127 shows the length is not rounded, and 512 shows the upper bound is checked.
TEST(AesTest, KeySizesOtherThan128_192_256AreRefused) {
    const std::string key(32, 'k');
    aes cipher;
    aes_schedule schedule;
    for (int bits : {0, 64, 127, 160, 224, 512}) {
        EXPECT_EQ(-1, cipher.set_key(u8(key), bits)) << bits;
        EXPECT_EQ(-1, aes_set_key(&schedule, u8(key), bits)) << bits;
    }
    // A null key is refused as well. The object then stays unkeyed, so encrypt_string refuses too.
    EXPECT_EQ(-1, cipher.set_key(nullptr, 128));
    std::string out;
    EXPECT_FALSE(cipher.encrypt_string("no key yet", 0, out)) << "unkeyed object must refuse";
}

// Output length, padding bytes and the plain prefix, checked against the crypto library's own
// PKCS #7 ECB on the body.
TEST(AesTest, PaddingAndPrefixFraming) {
    // `expected` is the whole output: the prefix unchanged plus the rest padded to the next
    // multiple of 16, with a full extra block when the rest is already whole. For example, {100,
    // 50} gives 50 body bytes padded to 64, plus 50, which is 114; {16, 0} gives 16 padded to 32.
    struct framing {
        std::size_t length;
        std::size_t prefix;
        std::size_t expected;
    };
    const framing cases[] = {
        {1, 0, 16},  {15, 0, 16}, {16, 0, 32},  {17, 0, 32},    {32, 0, 48},
        {20, 4, 36}, {5, 4, 20},  {28, 12, 44}, {100, 50, 114},
    };
    aes cipher = keyed();
    for (const framing& f : cases) {
        SCOPED_TRACE(std::to_string(f.length) + "/" + std::to_string(f.prefix));
        std::string plain;
        // The plain text cycles through a to z, so every length gives printable, varied bytes.
        for (std::size_t i = 0; i < f.length; ++i) {
            plain += static_cast<char>('a' + i % 26);
        }
        std::string encrypted;
        ASSERT_TRUE(cipher.encrypt_string(plain, f.prefix, encrypted));
        ASSERT_EQ(encrypted.size(), f.expected);
        EXPECT_EQ(encrypted.substr(0, f.prefix), plain.substr(0, f.prefix));

        // n1 and n2 are the bytes written by the update and final calls. Their sum is the padded
        // body length, and the buffer leaves room beyond one padding block.
        std::vector<unsigned char> ref(f.length + 32);
        int n1 = 0, n2 = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, u8(key128), nullptr);
        EVP_EncryptUpdate(ctx, ref.data(), &n1, u8(plain) + f.prefix,
                          static_cast<int>(f.length - f.prefix));
        EVP_EncryptFinal_ex(ctx, ref.data() + n1, &n2);
        EVP_CIPHER_CTX_free(ctx);
        // A byte-for-byte match after the prefix pins both the padding and the block-by-block
        // enciphering of the body with the one key.
        EXPECT_EQ(encrypted.substr(f.prefix), std::string(ref.begin(), ref.begin() + n1 + n2));

        std::string decrypted;
        // Decrypting with the same prefix length undoes both steps: it copies the prefix,
        // deciphers the body and strips the padding.
        ASSERT_TRUE(cipher.decrypt_string(encrypted, f.prefix, decrypted));
        EXPECT_EQ(decrypted, plain);
    }
}

// Every refusal here leaves `out` as it was, which is checked once after all six calls. Encryption
// needs at least one byte after the prefix. Decryption needs whole blocks after it, and 20 bytes
// with prefix 3 leaves 17, so that case fails.
TEST(AesTest, RefusedArguments) {
    aes cipher = keyed();
    std::string out = "unchanged";
    EXPECT_FALSE(cipher.encrypt_string("abcd", 4, out)) << "prefix equal to the input";
    EXPECT_FALSE(cipher.encrypt_string("abcd", 5, out));
    EXPECT_FALSE(cipher.encrypt_string("", 0, out)) << "empty input";
    EXPECT_FALSE(cipher.decrypt_string(std::string(32, 'x'), 32, out));
    EXPECT_FALSE(cipher.decrypt_string(std::string(17, 'x'), 0, out)) << "body not whole blocks";
    EXPECT_FALSE(cipher.decrypt_string(std::string(20, 'x'), 3, out));
    EXPECT_EQ(out, "unchanged");

    unsigned char buffer[64] = {};
    std::size_t size = 31;  // 16 input bytes need 32
    EXPECT_FALSE(cipher.encrypt(buffer, 16, 0, buffer, size));
    // A refused call leaves `size` as it was passed, so the needed room is not reported back.
    EXPECT_EQ(size, 31u);
    size = 64;
    EXPECT_FALSE(cipher.encrypt(nullptr, 16, 0, buffer, size));
    EXPECT_FALSE(cipher.encrypt(buffer, 16, 0, nullptr, size));
    size = 31;  // decryption needs room for the whole input
    EXPECT_FALSE(cipher.decrypt(buffer, 32, 0, buffer, size));
}

// Input and output share one buffer. The 6-byte prefix leaves a 33-byte body that pads to 48, so
// the output is 54 bytes and fits the 39 text bytes plus 16 spare. `size` goes in as the room
// available and comes back as the bytes written.
TEST(AesTest, InPlaceBothDirections) {
    aes cipher = keyed();
    const std::string plain = "PREFIXthe body of the message, 36 bytes";
    std::vector<unsigned char> buffer(plain.begin(), plain.end());
    buffer.resize(plain.size() + 16);
    std::size_t size = buffer.size();
    ASSERT_TRUE(cipher.encrypt(buffer.data(), plain.size(), 6, buffer.data(), size));
    std::string expected;
    ASSERT_TRUE(cipher.encrypt_string(plain, 6, expected));
    ASSERT_EQ(std::string(buffer.begin(), buffer.begin() + size), expected);

    ASSERT_TRUE(cipher.decrypt(buffer.data(), size, 6, buffer.data(), size));
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + size), plain);
}

// Only the last byte of the padding is checked: a wrong key fails unless that byte lands in
// 1..16, and then the result is garbage of the length it names.
TEST(AesTest, DecryptionChecksOnlyTheLastPaddingByte) {
    aes cipher = keyed();
    // Craft a last block whose plaintext ends in 0x03 with other padding bytes wrong.
    std::string block = "0123456789ABCDE";
    // The block ends in 3 while bytes 13 and 14 are 'D' and 'E'. Decryption still succeeds, strips
    // three bytes and leaves 13.
    block += '\x03';
    unsigned char crafted[16];
    aes_schedule schedule;
    ASSERT_EQ(0, aes_set_key(&schedule, u8(key128), 128));
    // The raw schedule, keyed like `cipher`, turns the crafted plaintext into the one ciphertext
    // block that decrypt_string is given.
    aes_block(&schedule, 1, u8(block), crafted);
    std::string out;
    ASSERT_TRUE(cipher.decrypt_string(crafted, 16, 0, out));
    EXPECT_EQ(out, "0123456789ABC");

    // Last bytes of 0, 17 and 255 fall outside 1..16 and are refused.
    for (unsigned char last : {0x00, 0x11, 0xFF}) {
        block[15] = static_cast<char>(last);
        aes_block(&schedule, 1, u8(block), crafted);
        EXPECT_FALSE(cipher.decrypt_string(crafted, 16, 0, out)) << int(last);
    }

    // A wrong key: success exactly when the deciphered last byte is 1..16.
    std::string encrypted;
    ASSERT_TRUE(cipher.encrypt_string(std::string("secret text"), 0, encrypted));
    const std::string other_key = unhex("ffeeddccbbaa99887766554433221100");
    aes wrong = keyed(other_key);
    unsigned char last_plain[16];
    aes_schedule other;
    ASSERT_EQ(0, aes_set_key(&other, u8(other_key), 128));
    // "secret text" is 11 bytes, so its ciphertext is one block, and that block is also the last.
    // Deciphering it with the other key predicts the last byte the wrong object sees.
    aes_block(&other, 0, u8(encrypted), last_plain);
    const unsigned pad = last_plain[15];
    const bool ok = wrong.decrypt_string(encrypted, 0, out);
    EXPECT_EQ(ok, pad >= 1 && pad <= 16);
    if (ok) {
        // The stripped length is 16 minus that byte, so a last byte of 5 leaves 11 bytes.
        EXPECT_EQ(out.size(), 16 - pad);
    }
}

}  // namespace
