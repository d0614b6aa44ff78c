// Single gzip members (RFC 1952) around zlib's raw deflate data; the header and trailer are
// written by the codec itself. One object used from the main thread; the Lua global object
// "Velmora.Marrowby.gzip" ({Gzip, Ungzip}) is made over it.
#pragma once

#include <zlib.h>

#include <cstddef>

#include "zulrt.h"

class GzipCodec {
  public:
    static constexpr long kZlibError = -1;
    static constexpr long kOutputTooSmall = -2;
    static constexpr std::size_t kHeaderSize = 10;
    static constexpr std::size_t kTrailerSize = 8;

    GzipCodec() = default;
    ~GzipCodec();
    GzipCodec(const GzipCodec&) = delete;
    GzipCodec& operator=(const GzipCodec&) = delete;

    // Compresses the input into the output (its size in, the bytes written out). Returns the
    // bytes written, kZlibError or kOutputTooSmall. `modificationTime` goes into the header.
    long Compress(const unsigned char* input, std::size_t inputLength, unsigned char* output,
                  std::size_t& outputSize, bool withHeader, bool finish,
                  unsigned long modificationTime);
    // Decompresses into the output (its size in, the bytes produced out); a zero byte is
    // written behind the produced bytes, so the output needs one byte more than its size says.
    long Decompress(const unsigned char* input, std::size_t inputLength, unsigned char* output,
                    std::size_t& outputSize, bool withHeader, bool withTrailer);
    // Ends an open stream, so that the next call opens a fresh one.
    void Reset();

    // The size of a first output buffer that always holds header, trailer and zlib's bound.
    static std::size_t FirstBufferSize(std::size_t inputLength);

  private:
    enum Mode { kNone = 0, kDeflating = 1, kInflating = 2 };

    z_stream stream_{};
    Mode mode_ = kNone;
    unsigned long crc_ = 0;
};

class CLuaMarrowbyGzip {
  public:
    static constexpr const char* kObjectName = "Velmora.Marrowby.gzip";
    static constexpr const char* kClassName = "Velmora.Marrowby.gzip.Class";

    // Registers the object; 0 for a null environment.
    static long Register(ZULRT_ENV env);

    GzipCodec codec;
};
