// The gzip codec and its Lua object "Velmora.Marrowby.gzip".
#include <zlib.h>

#include <string>
#include <vector>

#include "fileext/gzip_codec.h"
#include "luabridge/testing/lua_fixture.h"

namespace {

// size goes in as the buffer's capacity and comes out as the member's length. The codec is reset
// because one codec serves several calls. On failure the expectation fails and the result is
// empty.
std::string Compress(GzipCodec& codec, const std::string& text, unsigned long time) {
    std::vector<unsigned char> out(GzipCodec::FirstBufferSize(text.size()));
    std::size_t size = out.size();
    codec.Reset();
    const long n = codec.Compress(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                  out.data(), size, true, true, time);
    EXPECT_GT(n, 0);
    return n > 0 ? std::string(reinterpret_cast<char*>(out.data()), size) : std::string();
}

// zlib's own gzip stream of the text: window bits 31, the same level and memory level.
std::string ZlibGzip(const std::string& text, unsigned long time) {
    // Window bits 31 are 15 plus 16, which tells deflate to wrap its output in a gzip header and
    // trailer.
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY),
              Z_OK);
    gz_header header{};
    header.time = time;
    // The time and an OS byte of 3 are set to match what the codec writes, so the two streams can
    // agree byte for byte.
    header.os = 3;
    deflateSetHeader(&stream, &header);
    // 32 bytes of slack above deflateBound let one Z_FINISH call complete the stream.
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

TEST(GzipCodecTest, MemberOfAbc) {
    GzipCodec codec;
    const std::string member = Compress(codec, "abc", 0x01020304);
    // 23 bytes: a 10-byte header, 5 bytes of deflate data and the 8-byte trailer at offset 15.
    ASSERT_EQ(member.size(), 23u);
    // These are the gzip magic, the deflate method 8 and a flags byte of 0.
    EXPECT_EQ(member.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
    // The time is stored little-endian, so 0x01020304 is written as 04 03 02 01.
    EXPECT_EQ(member.substr(4, 4), std::string("\x04\x03\x02\x01", 4));
    // Extra flags 0, then OS byte 3.
    EXPECT_EQ(member[8], 0);
    EXPECT_EQ(member[9], 3);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>("abc"), 3);
    // The trailer is the CRC-32 of the input, then its length 3, each as four little-endian bytes.
    const std::string trailer = {static_cast<char>(crc & 0xFF),
                                 static_cast<char>(crc >> 8 & 0xFF),
                                 static_cast<char>(crc >> 16 & 0xFF),
                                 static_cast<char>(crc >> 24 & 0xFF),
                                 3,
                                 0,
                                 0,
                                 0};
    EXPECT_EQ(member.substr(15), trailer);
}

TEST(GzipCodecTest, SameBytesAsZlibsGzipStream) {
    GzipCodec codec;
    std::string large;
    for (int i = 0; large.size() < 200000; ++i) {
        large += "line " + std::to_string(i * 7919 % 1000) + " of the sample text\n";
    }
    // The empty text, a short one and one of about 200 KB are each compressed with the same time,
    // so the headers must match too.
    for (const std::string& text : {std::string(), std::string("abc"), large}) {
        EXPECT_EQ(Compress(codec, text, 1700000000), ZlibGzip(text, 1700000000)) << text.size();
    }
}

TEST(GzipCodecTest, SmallOutputAndBadInput) {
    GzipCodec codec;
    const std::string text(1000, 'x');
    // 12 bytes cannot hold even the 18 bytes of a gzip header and trailer.
    unsigned char small[12];
    std::size_t size = sizeof small;
    EXPECT_EQ(codec.Compress(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                             small, size, true, true, 0),
              GzipCodec::kOutputTooSmall);
    // The codec is reset after the failure before it is used again.
    codec.Reset();
    const std::string member = Compress(codec, text, 0);
    // The buffer has 101 bytes but size says 100, so the 1000 decompressed bytes do not fit.
    std::vector<unsigned char> out(101);
    size = 100;
    codec.Reset();
    EXPECT_EQ(codec.Decompress(reinterpret_cast<const unsigned char*>(member.data()), member.size(),
                               out.data(), size, true, true),
              GzipCodec::kOutputTooSmall);
    // The forty 0x7f bytes end in kZlibError, not in a size error.
    const std::string garbage(40, '\x7f');
    size = 100;
    codec.Reset();
    EXPECT_EQ(codec.Decompress(reinterpret_cast<const unsigned char*>(garbage.data()),
                               garbage.size(), out.data(), size, true, true),
              GzipCodec::kZlibError);
}

TEST(GzipCodecTest, AStreamThatEndsEarlyFails) {
    GzipCodec codec;
    std::string text;
    for (int i = 0; text.size() < 50000; ++i) {
        text += "record " + std::to_string(i * 7919 % 10007) + "\n";
    }
    const std::string member = Compress(codec, text, 0);
    std::vector<unsigned char> out(text.size() + 1);
    // Cut inside the deflate data (the last 8 bytes pass for the trailer), and just before the
    // trailer: the data stops before its end marker either way.
    for (const std::size_t length : {member.size() / 2, member.size() - 9}) {
        // size is exactly the text's length, so the cut streams fail on their data and not for
        // lack of room.
        std::size_t size = text.size();
        codec.Reset();
        EXPECT_EQ(codec.Decompress(reinterpret_cast<const unsigned char*>(member.data()), length,
                                   out.data(), size, true, true),
                  GzipCodec::kZlibError)
            << length;
    }
    // Without the trailer the member is not finished yet: the bytes so far are no failure.
    std::size_t size = text.size();
    codec.Reset();
    // Here the final argument is false.
    EXPECT_GT(codec.Decompress(reinterpret_cast<const unsigned char*>(member.data()),
                               member.size() / 2, out.data(), size, true, false),
              0);
}

class GzipLuaTest : public LuaFixture {
  protected:
    void SetUp() override {
        LuaFixture::SetUp();
        CLuaMarrowbyGzip::Register(env_);
        ASSERT_TRUE(Run("gz = ZUGetObject('Velmora.Marrowby.gzip')"));
    }
};

// Gzip returns the member's length and bytes, and Ungzip returns the text's length and the text.
// 23 for "abc" matches the member size in MemberOfAbc.
TEST_F(GzipLuaTest, RoundTripsAndTrailers) {
    ASSERT_TRUE(Run(R"(
        n1, a = gz:Gzip('abc', 3)
        n2, b = gz:Gzip('a different text', 16)
        m1, a2 = gz:Ungzip(a, n1)
        m2, b2 = gz:Ungzip(b, n2)
        local numbers = {}
        for i = 1, 20000 do numbers[i] = tostring(i * 7919 % 100003) end
        big = table.concat(numbers, ' ')
        n3, c = gz:Gzip(big, #big)
        m3, c2 = gz:Ungzip(c, n3)
        utf = 'caf\195\169'
        n4, d = gz:Gzip(utf, #utf)
        m4, d2 = gz:Ungzip(d, n4)
        result = table.concat({n1, m1, a2, m2, b2, tostring(m3 == #big and c2 == big),
                               #c < #big and 'small' or 'large', m4, d2}, ',')
        crcA = a:sub(-8, -5) ~= b:sub(-8, -5)
    )"));
    // "small" shows the big text got shorter, and 5 is the byte length of the UTF-8 "café".
    EXPECT_EQ(GlobalText("result"), "23,3,abc,16,a different text,true,small,5,caf\xc3\xa9");
    EXPECT_EQ(GlobalText("crcA"), "<none>");  // a boolean
    Push("crcA");
    EXPECT_TRUE(lua_toboolean(L_, -1));
}

TEST_F(GzipLuaTest, LengthsAreCheckedAndShortInputFails) {
    ASSERT_TRUE(Run(R"(
        local n, packed = gz:Gzip('abcdef', 6)
        r = {}
        r[#r + 1] = select('#', gz:Gzip('abc', -1)) .. ':' .. gz:Gzip('abc', -1)
        r[#r + 1] = gz:Gzip('abc', 4)
        r[#r + 1] = gz:Ungzip(packed, n + 1)
        r[#r + 1] = gz:Ungzip(packed, -5)
        r[#r + 1] = gz:Ungzip(packed:sub(1, 17), 17)
        r[#r + 1] = gz:Ungzip(string.rep('\127', 30), 30)
        local long = string.rep('a long text of some length ', 200)
        local m, whole = gz:Gzip(long, #long)
        r[#r + 1] = gz:Ungzip(whole, m - 9)
        local partial = gz:Gzip('abc', 2)
        r[#r + 1] = partial
        r[#r + 1] = select('#', gz.Gzip(nil, 'abc', 3))
        result = table.concat(r, ',')
    )"));
    // Each refused call returns the single value -1. That covers a negative length, a length
    // beyond the text, Ungzip lengths one too long or below zero, a member cut to 17 bytes or
    // short by 9, and bytes that are no member. Length 2 compresses only "ab", into 22 bytes. A
    // nil self gives no values.
    EXPECT_EQ(GlobalText("result"), "1:-1,-1,-1,-1,-1,-1,-1,22,0");
}

// The generator keeps x modulo 2^32 and writes 'b' only when bits 16 to 19 are all zero, about one
// place in 16, and 'a' elsewhere.
TEST_F(GzipLuaTest, LargeExpansionGoesThroughTheRetry) {
    // About 13 times expansion: beyond the first buffer (10 times), within the second (50).
    ASSERT_TRUE(Run(R"(
        local parts, x = {}, 12345
        for i = 1, 20000 do
            x = (x * 69069 + 1) % 4294967296
            parts[i] = math.floor(x / 65536) % 16 == 0 and 'b' or 'a'
        end
        local text = table.concat(parts)
        local n, packed = gz:Gzip(text, #text)
        ratio = #text / n
        local m, back = gz:Ungzip(packed, n)
        same = tostring(m == #text and back == text)
    )"));
    Push("ratio");
    EXPECT_GT(lua_tonumber(L_, -1), 10);
    EXPECT_LT(lua_tonumber(L_, -1), 50);
    // The round trip must still give back the whole text after the retry.
    EXPECT_EQ(GlobalText("same"), "true");
}

}  // namespace
