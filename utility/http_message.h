// HTTP/1.1 requests and responses as plain records, the incremental response parser that turns
// server bytes into a response, and the helpers on header lists and "http://" URLs.
// Stateless apart from the parse state the caller owns; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zu::win32::net {

// The HTTP/1.1 terms the client writes and reads.
namespace http_terms {
inline constexpr char kUrlPrefix[] = "http://";
inline constexpr std::uint16_t kDefaultPort = 80;
inline constexpr char kHttp10[] = "HTTP/1.0";
inline constexpr char kHttp11[] = "HTTP/1.1";
inline constexpr char kSpace[] = " ";
inline constexpr char kCrlf[] = "\r\n";

// Element names, used as keys when requests and responses are shown to scripts.
inline constexpr char kHttpVersion[] = "HTTP-Version";
inline constexpr char kRequestLine[] = "Request-Line";
inline constexpr char kMethod[] = "Method";
inline constexpr char kRequestUri[] = "Request-URI";
inline constexpr char kStatusLine[] = "Status-Line";
inline constexpr char kStatusCode[] = "Status-Code";
inline constexpr char kReasonPhrase[] = "Reason-Phrase";
inline constexpr char kHeaders[] = "Headers";
inline constexpr char kBody[] = "Body";

inline constexpr const char* kMethods[] = {"OPTIONS", "GET",    "HEAD",  "POST",
                                           "PUT",     "DELETE", "TRACE", "CONNECT"};
inline constexpr const char* kHeaderNames[] = {"Cache-Control",
                                               "Connection",
                                               "Date",
                                               "Pragma",
                                               "Trailer",
                                               "Transfer-Encoding",
                                               "Upgrade",
                                               "Via",
                                               "Warning",
                                               "Accept",
                                               "Accept-Charset",
                                               "Accept-Encoding",
                                               "Accept-Language",
                                               "Authorization",
                                               "Expect",
                                               "From",
                                               "Host",
                                               "If-Match",
                                               "If-Modified-Since",
                                               "If-None-Match",
                                               "If-Range",
                                               "If-Unmodified-Since",
                                               "Max-Forwards",
                                               "Proxy-Authorization",
                                               "Range",
                                               "Referer",
                                               "TE",
                                               "User-Agent",
                                               "Accept-Ranges",
                                               "Age",
                                               "ETag",
                                               "Location",
                                               "Proxy-Authenticate",
                                               "Retry-After",
                                               "Server",
                                               "Vary",
                                               "WWW-Authenticate",
                                               "Allow",
                                               "Content-Encoding",
                                               "Content-Language",
                                               "Content-Length",
                                               "Content-Location",
                                               "Content-MD5",
                                               "Content-Range",
                                               "Content-Type",
                                               "Expires",
                                               "Last-Modified"};

inline constexpr char kConnection[] = "Connection";
inline constexpr char kContentLength[] = "Content-Length";
inline constexpr char kHost[] = "Host";
inline constexpr char kIfModifiedSince[] = "If-Modified-Since";
inline constexpr char kLocation[] = "Location";
inline constexpr char kTransferEncoding[] = "Transfer-Encoding";
inline constexpr char kKeepAlive[] = "Keep-Alive";
inline constexpr char kChunked[] = "chunked";
}  // namespace http_terms

struct http_header {
    std::string name;
    std::string value;
};
using http_headers = std::vector<http_header>;

struct http_request_line {
    std::string method = "GET";
    std::string request_uri = "/";
    std::string version = http_terms::kHttp11;
};

struct http_request {
    http_request_line request_line;
    http_headers headers;
    std::string body;
};

struct http_status_line {
    std::string version = http_terms::kHttp11;
    std::uint32_t status_code = 200;
    std::string reason_phrase = "OK";
};

struct http_response {
    http_status_line status_line;
    http_headers headers;
    std::string body;
    // Chunks leave nothing behind but their bytes in the body: a count the server chooses costs
    // no memory. The trailer block is bounded like the header block.
    http_headers trailers;
};

// A chunk-size line without a hexadecimal number (no text of its own in zu::error).
inline constexpr std::uint32_t kChunkSizeInvalid = 26000007;

inline constexpr std::uint64_t kNoContentLength = ~std::uint64_t{0};

struct http_chunk_state {
    std::uint32_t chunk_size = 0;
    std::uint32_t chunk_received = 0;
    // Bytes of an unfinished chunk-size line already searched for its end.
    std::size_t line_scanned = 0;
    bool in_chunk = false;
    bool last_chunk_seen = false;
    bool trailer_complete = false;
};

struct http_parse_state {
    std::string buffer;
    bool headers_complete = false;
    bool chunked = false;
    std::uint64_t content_length = kNoContentLength;
    std::uint64_t body_received = 0;
    http_chunk_state chunk;
    bool done = false;
};

// Header, status line and chunk-size line limits: framing longer than this is malformed.
inline constexpr std::size_t kMaxHeaderBytes = 8192;

// Feeds server bytes to the parser. Body bytes found in them are appended to `piece` (the
// caller decides whether to keep them in response.body). Returns 0 when the response is
// complete, 20100018 when more bytes are needed, or an error: 20100001 (no bytes), 20100013
// (response already complete), 25000021 (malformed or over-long framing), 26000004 (invalid
// status line or headers), 26000007 (chunk size not a number).
std::uint32_t parse_http_response(http_parse_state& state, http_response& response,
                                  const char* data, std::size_t length, std::string& piece);

// The whole request as it goes on the wire; empty when the request line or a header holds CR or
// LF.
std::string request_to_text(const http_request& request);

// Header lists. Names compare exactly.
std::string find_header_value(const http_headers& headers, const std::string& name);
bool has_header(const http_headers& headers, const std::string& name);
// An existing header gets the value (or is removed for an empty value); a new one is appended.
void set_header(http_headers& headers, const std::string& name, const std::string& value);
void remove_header(http_headers& headers, const std::string& name);
std::string headers_to_text(const http_headers& headers);

// The reason phrase of a status code; empty for codes it does not know.
std::string get_status_text(std::uint32_t status_code);

// "http://host[:port]/path": false for any other form, an empty host, or port 0.
bool parse_url_host(const std::string& url, std::string& host, std::uint16_t& port);
// The path and query of a URL, "/" when it has none.
std::string get_url_path(const std::string& url);

}  // namespace zu::win32::net
