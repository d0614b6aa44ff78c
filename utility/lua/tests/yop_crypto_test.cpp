// The crypto modules, run from Lua: known answers, HMAC of empty inputs, base64 and AES codes.
#include "support/yop_lua_fixture.h"

namespace {

// Fixture whose SetUp binds the crypto modules to short globals, so each case below is a single
// Lua expression; key16 is a 16-byte key that aes accepts.
class YopCryptoTest : public YopLuaTest {
  protected:
    void SetUp() override {
        YopLuaTest::SetUp();
        Expect(R"(
            md4, md5, sha1 = yop.crypto.md4, yop.crypto.md5, yop.crypto.sha1
            b64, aes = yop.crypto.base64, yop.crypto.aes
            key16 = string.rep('k', 16))");
    }
};

TEST_F(YopCryptoTest, DigestsAndHmacs) {
    // Each case pairs a Lua expression with the expected text of its results, comma-separated with
    // strings quoted. A digest comes back as uppercase hex followed by code 0. A failure comes
    // back as nil and a code: 27000002 (yop.error_code.arg_count) for a wrong argument count and
    // 27000001 for a number or table where a string is wanted.
    ExpectCases({
        {"md5.hash_string('abc')", "\"900150983CD24FB0D6963F7D28E17F72\",0"},
        {"md5.hash_string('')", "\"D41D8CD98F00B204E9800998ECF8427E\",0"},
        {"md4.hash_string('')", "\"31D6CFE0D16AE931B73C59D7E0C089C0\",0"},
        {"md4.hash_string('abc')", "\"A448017AAF21D8525FC10AE87AA6729D\",0"},
        {"sha1.hash_string('')", "\"DA39A3EE5E6B4B0D3255BFEF95601890AFD80709\",0"},
        {"sha1.hash_string('abc')", "\"A9993E364706816ABA3E25717850C26C9CD0D89D\",0"},
        // RFC 2202 and the standard HMAC of empty key and text.
        {"md5.hmac_hash_string('key', 'The quick brown fox jumps over the lazy dog')",
         "\"80070713463E7749B90C2DC24911E275\",0"},
        {"sha1.hmac_hash_string(string.rep('\\170', 80), "
         "'Test Using Larger Than Block-Size Key - Hash Key First')",
         "\"AA4AE5E15272D00E95705637CE8A3B55ED402112\",0"},
        {"md5.hmac_hash_string('', '')", "\"74E6F7298A9C2D168935F58C001BAD88\",0"},
        {"sha1.hmac_hash_string('', '')", "\"FBDB1D1B18AA6C08324B7D64B71FB76370690E1D\",0"},
        {"md5.hash_string('a', 'b')", "nil,27000002"},
        {"md5.hmac_hash_string('a')", "nil,27000002"},
        {"sha1.hash_string(5)", "nil,27000001"},
        {"md4.hmac_hash_string('k', {})", "nil,27000001"},
    });
}

TEST_F(YopCryptoTest, Base64) {
    // is_base64_char takes a character code written as decimal text. '65' and '43' pass and '61'
    // does not, a bare letter gives false, and a number argument gives 27000001.
    ExpectCases({
        {"b64.encode('')", "\"\",0"},
        {"b64.encode('Man\\0')", "\"TWFuAA==\",0"},
        {"b64.decode('TWFuAA==')", "\"Man\\000\",0"},
        {"b64.decode('')", "\"\",0"},
        {"b64.decode('!!!')", "nil,27000142"},
        {"b64.encode('a', 'b')", "nil,27000002"},
        {"b64.is_base64_char('65')", "true,0"},
        {"b64.is_base64_char('43')", "true,0"},
        {"b64.is_base64_char('61')", "false,0"},
        {"b64.is_base64_char('A')", "false,0"},
        {"b64.is_base64_char(65)", "nil,27000001"},
    });
}

TEST_F(YopCryptoTest, AesKeysAndLengths) {
    // Keys of 16, 24 and 32 bytes are accepted and 15, 20 and 33 are refused. Ciphertext is whole
    // 16-byte blocks and padding always adds bytes, so 16 bytes of text give 32 and one byte gives
    // 16. The parentheses around aes.encrypt keep only its first result for decrypt.
    ExpectCases({
        {"aes.encrypt(string.rep('k', 15), 'text')", "nil,27000121"},
        {"aes.encrypt(string.rep('k', 20), 'text')", "nil,27000121"},
        {"#aes.encrypt(key16, string.rep('t', 16))", "32"},
        {"#aes.encrypt(string.rep('k', 24), 'x')", "16"},
        {"aes.encrypt(key16, '')", "nil,27000030"},
        {"aes.decrypt(key16, string.rep('c', 17))", "nil,27000122"},
        {"aes.decrypt(string.rep('k', 33), string.rep('c', 16))", "nil,27000121"},
        {"aes.decrypt(key16, '')", "nil,27000030"},
        {"aes.decrypt(key16, (aes.encrypt(key16, 'a\\0b')))", "\"a\\000b\",0"},
        {"aes.decrypt(string.rep('k', 32), (aes.encrypt(string.rep('k', 32), 'x')))", "\"x\",0"},
        {"aes.encrypt(key16)", "nil,27000002"},
        {"aes.encrypt(key16, 5)", "nil,27000001"},
    });
    // FIPS-197 appendix C.1: one block under the 128-bit key; the padding block follows.
    EXPECT_EQ(Show(R"((aes.encrypt('\0\1\2\3\4\5\6\7\8\9\10\11\12\13\14\15',
                       '\0\17\34\51\68\85\102\119\136\153\170\187\204\221\238\255'):sub(1, 16)
                      :gsub('.', function(c) return string.format('%02x', c:byte()) end)))"),
              "\"69c4e0d86a7b0430d8cdb78070b4c55a\"");
}

}  // namespace
