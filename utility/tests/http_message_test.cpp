// The response parser fed byte by byte and in odd pieces, URLs, and request text.
#include "utility/http_message.h"

#include <gtest/gtest.h>

#include <string>

#include "utility/error.h"

namespace net = zu::win32::net;

namespace {

// The result of one Feed: the parser's last return code, the response it filled and the body bytes
// it appended over all calls.
struct Parsed {
    std::uint32_t code = 0;
    net::http_response response;
    std::string body;
};

// Feeds the bytes in pieces of `step` and stops at the first result other than "more".
Parsed Feed(const std::string& bytes, std::size_t step) {
    Parsed parsed;
    net::http_parse_state state;
    // Starts as "more" so that empty input reports that rather than success.
    parsed.code = zu::error::http_need_more_data;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        const std::string piece = bytes.substr(at, step);
        // The same state, response and body are passed to every call. The body grows across calls,
        // so after the last piece it holds the whole body.
        parsed.code = net::parse_http_response(state, parsed.response, piece.data(), piece.size(),
                                               parsed.body);
        // Bytes after a final result are never fed.
        if (parsed.code != zu::error::http_need_more_data) {
            break;
        }
    }
    return parsed;
}

TEST(HttpResponseParser, WellFormedResponsesInAnySplit) {
    struct Case {
        const char* name;
        std::string bytes;
        std::uint32_t status;
        std::string body;
    };
    // These cases also show that Transfer-Encoding is matched without regard to case and that a
    // chunk extension is skipped. A size written as 0x6 reads as six, and a 304 reads no body
    // despite its length.
    const Case cases[] = {
        {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
        {"lower-case length", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhi", 200, "hi"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
        {"not modified ignores length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n",
         304, ""},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
         "5;name=\"v\"\r\nhello\r\n0x6\r\n world\r\n0\r\n\r\n",
         200, "hello world"},
        {"chunked with trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n",
         200, "abc"},
    };
    for (const Case& c : cases) {
        // One- and three-byte pieces split every line and number, and the whole message takes the
        // single-call path; all three must agree.
        for (std::size_t step : {std::size_t{1}, std::size_t{3}, c.bytes.size()}) {
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
            const Parsed parsed = Feed(c.bytes, step);
            EXPECT_EQ(parsed.code, zu::error::success);
            EXPECT_EQ(parsed.response.status_line.status_code, c.status);
            EXPECT_EQ(parsed.body, c.body);
        }
    }
}

TEST(HttpResponseParser, ReadsPastChunkExtensionsAndKeepsTrailersAndHeaderValues) {
    // Steps of seven split the status line, headers and extension at arbitrary points. The
    // extension mixes blanks, a quoted value with a space and a bare name.
    const Parsed parsed = Feed(
        "HTTP/1.0 200 Fine Thanks\r\nA:1\r\nB:  two\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2; ext = \"q v\" ;bare\r\nok\r\n0\r\nX-Sum: 9\r\n\r\n",
        7);
    ASSERT_EQ(parsed.code, zu::error::success);
    const auto& r = parsed.response;
    // The version is kept as sent, and the reason phrase keeps its inner space.
    EXPECT_EQ(r.status_line.version, "HTTP/1.0");
    EXPECT_EQ(r.status_line.reason_phrase, "Fine Thanks");
    EXPECT_EQ(net::find_header_value(r.headers, "A"), "1");
    EXPECT_EQ(net::find_header_value(r.headers, "B"), " two");  // only one blank is dropped
    EXPECT_EQ(parsed.body, "ok");
    // A trailer after the last chunk goes to trailers, not to headers.
    ASSERT_EQ(r.trailers.size(), 1u);
    EXPECT_EQ(r.trailers[0].value, "9");
}

// A chunk-size line that comes a byte at a time is still found, whatever its length up to the
// framing limit, and one past it is refused.
TEST(HttpResponseParser, LongChunkLinesInSmallPieces) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each size line carries 8000 bytes of extension, under the limit, and both chunks in a row
    // must be read.
    const std::string padded = "3;" + std::string(8000, 'e') + "\r\nabc\r\n";
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
        SCOPED_TRACE(step);
        const Parsed parsed = Feed(head + padded + padded + "0\r\n\r\n", step);
        EXPECT_EQ(parsed.code, zu::error::success);
        EXPECT_EQ(parsed.body, "abcabc");
        // An extension of 8200 bytes pushes the line past the limit and is refused before any
        // chunk data arrives.
        EXPECT_EQ(Feed(head + "3;" + std::string(8200, 'e') + "\r\n", step).code,
                  zu::error::format_invalid);
    }
}

TEST(HttpResponseParser, HeaderBlockLimitAndMisuse) {
    net::http_parse_state state;
    net::http_response response;
    std::string piece;
    // 20 bytes of status line and header prefix plus 8172 bytes of value make exactly 8192 bytes
    // with no line end.
    const std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(8192 - 20, 'a');
    ASSERT_EQ(head.size(), 8192u);
    EXPECT_EQ(net::parse_http_response(state, response, head.data(), head.size(), piece),
              zu::error::http_need_more_data);
    // One more byte exceeds the 8192-byte header block. That state is left failed, so the next
    // checks take a fresh one.
    EXPECT_EQ(net::parse_http_response(state, response, "a", 1, piece), zu::error::format_invalid);

    net::http_parse_state fresh;
    // A null buffer is refused as wrong input rather than read as an empty piece.
    EXPECT_EQ(net::parse_http_response(fresh, response, nullptr, 0, piece),
              zu::error::wrong_input_parameter);
    const std::string done = "HTTP/1.1 204 No Content\r\n\r\n";
    ASSERT_EQ(net::parse_http_response(fresh, response, done.data(), done.size(), piece), 0u);
    // Once a response is complete, its state takes no more bytes.
    EXPECT_EQ(net::parse_http_response(fresh, response, "x", 1, piece), zu::error::not_permitted);
}

TEST(HttpResponseParser, MalformedFramingGivesItsCode) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::uint32_t code;
    };
    // Header faults give http_header_invalid and bad chunk sizes give kChunkSizeInvalid. Other
    // framing faults give format_invalid, including an overlong size line and a trailer without a
    // colon.
    const Case cases[] = {
        {"status code zero", "HTTP/1.1 0 OK\r\n\r\n", zu::error::http_header_invalid},
        {"status code text", "HTTP/1.1 2x0 OK\r\n\r\n", zu::error::http_header_invalid},
        {"status code overflow", "HTTP/1.1 99999999999 OK\r\n\r\n", zu::error::http_header_invalid},
        {"no reason separator", "HTTP/1.1 200\r\n\r\n", zu::error::http_header_invalid},
        {"status line without line feed", "HTTP/1.1 200 OK\rX: 1\r\n\r\n",
         zu::error::http_header_invalid},
        {"empty header value", "HTTP/1.1 200 OK\r\nX:\r\n\r\n", zu::error::http_header_invalid},
        {"empty header name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", zu::error::http_header_invalid},
        {"header without colon", "HTTP/1.1 200 OK\r\nnocolon\r\n\r\n",
         zu::error::http_header_invalid},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
         zu::error::http_header_invalid},
        {"length overflow", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
         zu::error::http_header_invalid},
        {"chunk size text", chunked + "zz\r\n", net::kChunkSizeInvalid},
        {"chunk size negative", chunked + "-1\r\n", net::kChunkSizeInvalid},
        {"chunk size overflow", chunked + "1FFFFFFFF\r\n", net::kChunkSizeInvalid},
        {"chunk without line end", chunked + "3\r\nabcX\r\n", zu::error::format_invalid},
        {"chunk line too long", chunked + std::string(8192, '1'), zu::error::format_invalid},
        {"trailer too long", chunked + "0\r\nX: " + std::string(8192, 't'),
         zu::error::format_invalid},
        {"bad trailer", chunked + "0\r\nnocolon\r\n\r\n", zu::error::format_invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must fail the same way whether it arrives at once or in five-byte pieces.
        EXPECT_EQ(Feed(c.bytes, c.bytes.size()).code, c.code);
        EXPECT_EQ(Feed(c.bytes, 5).code, c.code);
    }
}

TEST(HttpUrl, HostPortAndPath) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        std::uint16_t port;
        const char* path;
    };
    // Only http is taken, with the scheme matched without regard to case. The port defaults to 80
    // and must be a number from 1 to 65535; the path defaults to "/" and keeps the query.
    const Case cases[] = {
        {"http://example.test/a/b?c=1", true, "example.test", 80, "/a/b?c=1"},
        {"HTTP://h:8080", true, "h", 8080, "/"},
        {"http://h:8080/x", true, "h", 8080, "/x"},
        {"http://", false, "", 0, "/"},
        {"https://h/", false, "", 0, "/"},
        {"http://:80/", false, "", 0, "/"},
        {"http://h:/", false, "", 0, "/"},
        {"http://h:0/", false, "", 0, "/"},
        {"http://h:70000/", false, "", 0, "/"},
        {"http://h:8x/", false, "", 0, "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::string host;
        std::uint16_t port = 0;
        // Host, port and path are checked only when parse_url_host succeeds.
        EXPECT_EQ(net::parse_url_host(c.url, host, port), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(net::get_url_path(c.url), c.path);
        }
    }
}

TEST(HttpRequest, TextAndHeaderLists) {
    net::http_request request;
    request.request_line.method = "POST";
    request.request_line.request_uri = "/up";
    request.headers = {{"Host", "h"}};
    request.body = "abc";
    // With no Content-Length header, one is made from the body size and placed before the other
    // headers; the unset version comes out as HTTP/1.1.
    EXPECT_EQ(net::request_to_text(request),
              "POST /up HTTP/1.1\r\nContent-Length: 3\r\nHost: h\r\n\r\nabc");
    net::set_header(request.headers, "Content-Length", "3");
    // Once set explicitly, Content-Length keeps its place in the list and is not written twice.
    EXPECT_EQ(net::request_to_text(request),
              "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");

    // A line break anywhere it would split the message leaves nothing to send; the body may
    // hold any bytes.
    request.body = "a\r\nb";
    EXPECT_FALSE(net::request_to_text(request).empty());
    for (const char* bad : {"x\ry", "x\ny"}) {
        // Fields 0 to 4 are method, URI, version, header name and header value; a CR or LF in any
        // of them yields empty text.
        for (int field = 0; field < 5; ++field) {
            net::http_request split = request;
            std::string* parts[] = {&split.request_line.method, &split.request_line.request_uri,
                                    &split.request_line.version, &split.headers[0].name,
                                    &split.headers[0].value};
            *parts[field] = bad;
            EXPECT_EQ(net::request_to_text(split), "") << field;
        }
    }

    net::http_headers headers = {{"A", "1"}, {"B", "2"}, {"A", "3"}};
    // Returns the first match and compares names exactly, so "a" finds nothing.
    EXPECT_EQ(net::find_header_value(headers, "A"), "1");
    EXPECT_EQ(net::find_header_value(headers, "a"), "");
    // Setting an empty value removes the header.
    net::set_header(headers, "B", "");
    EXPECT_FALSE(net::has_header(headers, "B"));
    // Drops every header with that name, so both A entries go and the list ends up empty.
    net::remove_header(headers, "A");
    EXPECT_TRUE(headers.empty());
    EXPECT_EQ(net::get_status_text(416), "Requested range not satisfiable");
    // A code with no known text gives an empty string.
    EXPECT_EQ(net::get_status_text(299), "");
}

}  // namespace
