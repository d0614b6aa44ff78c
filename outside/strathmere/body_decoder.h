// The decoding of a coded response body (gzip, deflate) and the reading of the coding
// headers. Engine thread only.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace strathmere {

// The items of a header's comma list (every line of the header joined by commas), trimmed and
// in lower case; empty items are dropped.
std::vector<std::string> ListItems(std::string_view list);

// How a body is coded, from its Content-Encoding list: plain ("identity" adds nothing), one
// coding the decoder reads, or anything else (another coding, or codings stacked), which is
// never taken as the file.
enum class Coding { kPlain, kGzip, kDeflate, kOther };

Coding CodingOf(std::string_view list);

// Whether a body coded though identity was asked is the file as it is stored, kept as sent:
// the file's name (".gz", ".tgz", ".svgz", ".emz", ".wmz") or the body's Content-Type
// ("application/gzip", ...) already says it is in that coding, as a browser takes it. Any other
// coded body is decoded.
bool KeptAsSent(Coding coding, std::string_view file_name, std::string_view content_type);

// The body comes as it was sent or in chunks; any other transfer coding is not read here.
bool PlainTransfer(std::string_view list);

// The decoder of a coded body (gzip or deflate), fed the body as it comes off the wire. A body
// is whole only when its stream ended: one cut short anywhere, even with the length its
// header told, never passes for the file.
class BodyDecoder {
  public:
    using Kind = Coding;  // kGzip or kDeflate
    explicit BodyDecoder(Kind kind) : kind_(kind) { Init(kind == Kind::kGzip ? 15 + 16 : 15); }
    ~BodyDecoder() {
        if (initialised_)
            inflateEnd(&stream_);
    }
    BodyDecoder(const BodyDecoder&) = delete;
    BodyDecoder& operator=(const BodyDecoder&) = delete;

    // Decodes `size` bytes, handing every decoded piece to `sink` (false from it stops); false
    // when the bytes are no stream of the coding or the sink failed.
    template <typename Sink>
    bool Feed(const char* data, std::size_t size, Sink&& sink) {
        if (!initialised_)
            return false;
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream_.avail_in = static_cast<uInt>(size);
        unsigned char out[64 * 1024];
        while (stream_.avail_in > 0) {
            if (ended_) {
                // Another gzip member follows; anything after a deflate stream is damage.
                if (kind_ != Kind::kGzip || inflateReset(&stream_) != Z_OK)
                    return false;
                ended_ = false;
            }
            stream_.next_out = out;
            stream_.avail_out = sizeof out;
            const int result = inflate(&stream_, Z_NO_FLUSH);
            const std::size_t produced = sizeof out - stream_.avail_out;
            if (result == Z_DATA_ERROR && kind_ == Kind::kDeflate && !raw_ && fed_ == 0 &&
                !any_output_) {
                // "deflate" sent without its zlib wrapping: read it raw from the start.
                inflateEnd(&stream_);
                raw_ = true;
                Init(-15);
                if (!initialised_)
                    return false;
                stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
                stream_.avail_in = static_cast<uInt>(size);
                continue;
            }
            if (result != Z_OK && result != Z_STREAM_END &&
                !(result == Z_BUF_ERROR && produced == 0)) {
                return false;
            }
            if (produced > 0) {
                any_output_ = true;
                if (!sink(reinterpret_cast<const char*>(out), produced))
                    return false;
            }
            if (result == Z_STREAM_END)
                ended_ = true;
            else if (produced == 0 && stream_.avail_in > 0 && result == Z_BUF_ERROR)
                return false;
        }
        fed_ += size;
        return true;
    }
    // The stream reached its end (and nothing followed that began another).
    bool Ended() const { return ended_; }

  private:
    void Init(int window_bits) {
        stream_ = z_stream{};
        initialised_ = inflateInit2(&stream_, window_bits) == Z_OK;
    }
    Kind kind_;
    z_stream stream_{};
    bool initialised_ = false;
    bool ended_ = false;
    bool raw_ = false;
    bool any_output_ = false;
    std::size_t fed_ = 0;  // bytes of earlier calls
};

}  // namespace strathmere
