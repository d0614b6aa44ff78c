/*
 * Produces and reads gzip data for Lua by driving zlib's raw deflate and inflate, writing or
 * skipping the ten-byte gzip header and eight-byte trailer by hand. GzipCodec keeps one z_stream
 * whose mode records which side is open; Compress and Decompress open it on first use, accept more
 * data while it is open, and end it when finishing, while Reset ends whatever is open. The Lua
 * functions Gzip and Ungzip take a string and a length, size an output buffer, retry once with a
 * larger one when the codec reports it too small, and return a result code followed by the bytes
 * on success.
 */
#include "gzip_codec.h"

#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "luabridge/lua_registration.h"
#include "platform/time.h"
#include "utility/text.h"

namespace {

// Negated in the init calls, which tells zlib to use a 32 KB window with no zlib header or
// trailer; the gzip framing is added here instead.
constexpr int kWindowBits = 15;
constexpr int kMemoryLevel = 9;
// Ungzip sizes its output at these multiples of the input length, the smaller one first.
constexpr std::size_t kFirstInflateFactor = 10;
constexpr std::size_t kSecondInflateFactor = 50;

void PutLittleEndian(unsigned char* out, unsigned long value) {
    for (int i = 0; i < 4; ++i) {
        // Least significant byte first, as gzip stores its time, CRC and length fields.
        out[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
    }
}

}  // namespace

GzipCodec::~GzipCodec() {
    Reset();
}

void GzipCodec::Reset() {
    // Ending the stream that is open frees zlib's state; with none open, nothing is called.
    if (mode_ == kDeflating) {
        deflateEnd(&stream_);
    } else if (mode_ == kInflating) {
        inflateEnd(&stream_);
    }
    mode_ = kNone;
}

std::size_t GzipCodec::FirstBufferSize(std::size_t inputLength) {
    // compressBound covers the deflate output for the whole input in one call, and the framing
    // adds the header and trailer.
    return kHeaderSize + kTrailerSize + compressBound(static_cast<uLong>(inputLength));
}

long GzipCodec::Compress(const unsigned char* input, std::size_t inputLength, unsigned char* output,
                         std::size_t& outputSize, bool withHeader, bool finish,
                         unsigned long modificationTime) {
    // z_stream counts in uInt, so longer input or output would not fit its counters.
    if (inputLength > std::numeric_limits<uInt>::max() ||
        outputSize > std::numeric_limits<uInt>::max()) {
        return kZlibError;
    }
    // A new stream starts the CRC at zero; while one is open, each call continues it.
    if (mode_ != kDeflating) {
        Reset();
        stream_ = z_stream{};
        if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -kWindowBits, kMemoryLevel,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
            return kZlibError;
        }
        mode_ = kDeflating;
        crc_ = 0;
    }
    std::size_t header = 0;
    if (withHeader) {
        if (outputSize < kHeaderSize) {
            return kOutputTooSmall;
        }
        // The standard gzip header: the magic bytes, method 8 for deflate, no flags, the time, no
        // extra flags and operating system 3.
        output[0] = 0x1F;
        output[1] = 0x8B;
        output[2] = 8;
        output[3] = 0;
        PutLittleEndian(output + 4, modificationTime);
        output[8] = 0;
        output[9] = 3;
        header = kHeaderSize;
    }
    // This is the room left for deflate output after the header, less the trailer when finishing.
    std::size_t space = outputSize - header;
    if (finish) {
        if (space < kTrailerSize) {
            return kOutputTooSmall;
        }
        space -= kTrailerSize;
    }
    stream_.next_in = const_cast<Bytef*>(input);
    stream_.avail_in = static_cast<uInt>(inputLength);
    stream_.next_out = output + header;
    stream_.avail_out = static_cast<uInt>(space);
    // Without finish, Z_SYNC_FLUSH makes all input so far appear in the output while the stream
    // stays open for more.
    const int result = deflate(&stream_, finish ? Z_FINISH : Z_SYNC_FLUSH);
    if (result < 0 && result != Z_BUF_ERROR) {
        return kZlibError;
    }
    // A full output buffer before the end of the stream means the buffer was too small; this is
    // checked before the Z_BUF_ERROR test so such a case is reported as too small. The stream is
    // left open, and callers Reset before retrying.
    if (stream_.avail_out == 0 && result != Z_STREAM_END) {
        return kOutputTooSmall;
    }
    if (result == Z_BUF_ERROR) {
        return kZlibError;
    }
    // The CRC runs over the uncompressed input of every call since the stream opened.
    crc_ = crc32(crc_, input, static_cast<uInt>(inputLength));
    std::size_t written = header + (space - stream_.avail_out);
    if (finish) {
        PutLittleEndian(output + written, crc_);
        // The trailer's size field is total_in, the bytes given since the stream opened, stored
        // modulo 2^32.
        PutLittleEndian(output + written + 4, stream_.total_in);
        written += kTrailerSize;
        const int end = deflateEnd(&stream_);
        mode_ = kNone;
        if (end != Z_OK) {
            return kZlibError;
        }
    }
    outputSize = written;
    // On success the result is also the byte count, which is at least the header size when a
    // header is written.
    return static_cast<long>(written);
}

long GzipCodec::Decompress(const unsigned char* input, std::size_t inputLength,
                           unsigned char* output, std::size_t& outputSize, bool withHeader,
                           bool withTrailer) {
    if (inputLength > std::numeric_limits<uInt>::max() ||
        outputSize > std::numeric_limits<uInt>::max()) {
        return kZlibError;
    }
    if (mode_ != kInflating) {
        Reset();
        stream_ = z_stream{};
        if (inflateInit2(&stream_, -kWindowBits) != Z_OK) {
            return kZlibError;
        }
        mode_ = kInflating;
    }
    // Example: with both header and trailer, 18 bytes are framing, so inflate sees bytes 10 up to
    // length minus 8; the header is skipped without being read, and the trailer is not given to
    // inflate.
    const std::size_t skip = (withHeader ? kHeaderSize : 0) + (withTrailer ? kTrailerSize : 0);
    if (inputLength < skip) {
        return kZlibError;
    }
    stream_.next_in = const_cast<Bytef*>(input + (withHeader ? kHeaderSize : 0));
    stream_.avail_in = static_cast<uInt>(inputLength - skip);
    stream_.next_out = output;
    stream_.avail_out = static_cast<uInt>(outputSize);
    const int result = inflate(&stream_, Z_NO_FLUSH);
    if (result < 0 && result != Z_BUF_ERROR) {
        return kZlibError;
    }
    const std::size_t produced = outputSize - stream_.avail_out;
    outputSize = produced;
    // This writes one byte past outputSize, so the buffer must hold outputSize plus one; Ungzip
    // allocates that extra byte.
    output[produced] = 0;
    if (stream_.avail_out == 0 && result != Z_STREAM_END) {
        return kOutputTooSmall;
    }
    // With a trailer the stream must have ended in this call; without one, further calls may
    // continue it.
    if (result == Z_BUF_ERROR || (withTrailer && result != Z_STREAM_END)) {
        return kZlibError;  // the input ended before the stream did
    }
    if (withTrailer) {
        const int end = inflateEnd(&stream_);
        mode_ = kNone;
        if (end != Z_OK) {
            return kZlibError;
        }
    }
    return static_cast<long>(produced);
}

namespace {

// An output buffer whose bytes are not cleared: only the bytes the codec writes are read.
using Buffer = std::unique_ptr<unsigned char[]>;

bool IsAscii(const char* bytes, std::size_t length) {
    // Any byte with its high bit set passes that bit into the OR; empty input counts as ASCII.
    unsigned char any = 0;
    for (std::size_t i = 0; i < length; ++i) {
        any |= static_cast<unsigned char>(bytes[i]);
    }
    return (any & 0x80) == 0;
}

GzipCodec* Codec(lua_State* L) {
    auto* object = LuaTestSelf<CLuaMarrowbyGzip>(L, CLuaMarrowbyGzip::kClassName);
    return object != nullptr ? &object->codec : nullptr;
}

// The first `length` bytes of argument 2, or false when the length is negative, beyond the
// string, or the argument is not a string.
bool TakeBytes(lua_State* L, const char*& bytes, std::size_t& length) {
    std::size_t available = 0;
    bytes = lua_isstring(L, 2) ? lua_tolstring(L, 2, &available) : nullptr;
    const lua_Number wanted = lua_tonumber(L, 3);
    // The negated test also refuses NaN; a missing or non-numeric length reads as 0 and gives an
    // empty input. Example: ("abc", 2) takes "ab", while ("abc", 4) fails.
    if (bytes == nullptr || !(wanted >= 0) || wanted > static_cast<lua_Number>(available)) {
        return false;
    }
    // A fractional length is truncated.
    length = static_cast<std::size_t>(wanted);
    return true;
}

int Gzip(lua_State* L) {
    GzipCodec* codec = Codec(L);
    if (codec == nullptr) {
        // No values at all are returned when Codec finds no object.
        return 0;
    }
    const char* bytes = nullptr;
    std::size_t length = 0;
    if (!TakeBytes(L, bytes, length)) {
        lua_pushnumber(L, GzipCodec::kZlibError);
        return 1;
    }
    // The time is truncated to the header's 32-bit time field.
    const unsigned long now = static_cast<unsigned long>(_time64(nullptr));
    long result = GzipCodec::kOutputTooSmall;
    Buffer output;
    try {
        // ASCII text is its own ANSI text (every ANSI code page extends ASCII): it is
        // compressed as it stands, without two conversions of the whole text.
        std::string ansi;
        const bool ascii = IsAscii(bytes, length);
        if (!ascii) {
            std::wstring wide;
            zu::text::utf8_to_utf16(bytes, length, wide);
            // Other text goes from UTF-8 to UTF-16 to the ANSI code page before it is compressed.
            zu::text::utf16_to_ansi(wide.data(), wide.size(), ansi);
        }
        const auto* input = reinterpret_cast<const unsigned char*>(ascii ? bytes : ansi.data());
        const std::size_t inputLength = ascii ? length : ansi.size();
        // Example: for 100 input bytes the first buffer is 18 + compressBound(100), and the second
        // attempt doubles it.
        std::size_t capacity = GzipCodec::FirstBufferSize(inputLength);
        for (int attempt = 0; attempt < 2 && result == GzipCodec::kOutputTooSmall; ++attempt) {
            if (attempt > 0) {
                capacity *= 2;
            }
            output = Buffer(new unsigned char[capacity]);
            std::size_t size = capacity;
            // Resetting before each attempt keeps a stream left open by a too-small buffer from
            // carrying its CRC or counts into the retry.
            codec->Reset();
            result = codec->Compress(input, inputLength, output.get(), size, true, true, now);
        }
    } catch (const std::bad_alloc&) {
        // An allocation failure is reported as a zlib error.
        result = GzipCodec::kZlibError;
    }
    lua_pushnumber(L, result);
    // Failures return only their code.
    if (result <= 0) {
        return 1;
    }
    lua_pushlstring(L, reinterpret_cast<const char*>(output.get()),
                    static_cast<std::size_t>(result));
    return 2;
}

int Ungzip(lua_State* L) {
    GzipCodec* codec = Codec(L);
    if (codec == nullptr) {
        return 0;
    }
    const char* bytes = nullptr;
    std::size_t length = 0;
    // Shorter input cannot hold both the header and the trailer.
    if (!TakeBytes(L, bytes, length) || length < GzipCodec::kHeaderSize + GzipCodec::kTrailerSize) {
        lua_pushnumber(L, GzipCodec::kZlibError);
        return 1;
    }
    const auto* input = reinterpret_cast<const unsigned char*>(bytes);
    Buffer output;
    long result = GzipCodec::kOutputTooSmall;
    std::size_t size = 0;
    try {
        for (std::size_t factor : {kFirstInflateFactor, kSecondInflateFactor}) {
            // Only the bytes inflate produces are read: the buffer is not cleared first.
            output = Buffer(new unsigned char[factor * length + 1]);
            // Example: 100 input bytes get 1000 bytes of output room, then 5000; the extra byte
            // holds Decompress's terminator.
            size = factor * length;
            codec->Reset();
            result = codec->Decompress(input, length, output.get(), size, true, true);
            // If the second size is still too small, that result is returned as the code.
            if (result != GzipCodec::kOutputTooSmall) {
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        result = GzipCodec::kZlibError;
    }
    // This ends any inflate stream a failure left open, so the next call starts fresh.
    codec->Reset();
    if (result <= 0) {
        lua_pushnumber(L, result);
        return 1;
    }
    lua_pushnumber(L, result);
    // On success size equals the result, and the terminator byte is not included.
    lua_pushlstring(L, reinterpret_cast<const char*>(output.get()), size);
    return 2;
}

// The null entry ends the table.
const LuaMethodEntry kMethods[] = {
    {"Gzip", Gzip, nullptr},
    {"Ungzip", Ungzip, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace

long CLuaMarrowbyGzip::Register(ZULRT_ENV env) {
    if (env == nullptr) {
        // The result is 0 whether or not anything was registered.
        return 0;
    }
    RegisterLuaGlobalObject(env, {&LuaGlobalInstance<CLuaMarrowbyGzip>, nullptr, kObjectName,
                                  kClassName, kMethods, nullptr});
    return 0;
}
