// The HTTP client against scripted loopback servers.
#include "utility/asyn_http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "utility/error.h"
#include "utility/tests/support/http_test_server.h"

using namespace std::chrono_literals;
using platform::testing::PumpUntil;
using zu_test::HttpTestServer;
namespace net = zu::win32::net;

namespace {

// Keeps the last end event and everything streamed. on_response copies the response so it outlives
// the call. on_response_piece records each piece's offset and sets keep from keep_pieces, which
// decides whether the piece also goes into response.body.
class Recorder : public net::asyn_http_event {
  public:
    int finished = 0;
    std::uint32_t id = 0;
    std::uint32_t error = 0;
    std::unique_ptr<net::http_response> response;
    std::vector<std::uint64_t> positions;
    std::string streamed;
    // When false, response.body stays empty while the pieces still stream, as the 300000-byte test
    // shows.
    bool keep_pieces = true;

    std::uint32_t on_response(std::uint32_t request_id, net::http_response& r) override {
        ++finished;
        id = request_id;
        response = std::make_unique<net::http_response>(r);
        return 0;
    }
    std::uint32_t on_error(std::uint32_t request_id, std::uint32_t code) override {
        ++finished;
        id = request_id;
        error = code;
        return 0;
    }
    std::uint32_t on_response_piece(std::uint32_t, net::http_response&, const char* data,
                                    std::size_t length, std::uint64_t position,
                                    bool& keep) override {
        positions.push_back(position);
        streamed.append(data, length);
        keep = keep_pieces;
        return 0;
    }
};

class AsynHttpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }

    // Runs one GET and waits for its end.
    void Get(net::asyn_http& http, Recorder& recorder, const std::string& url,
             const net::http_headers& headers = {}) {
        // Taking the count first ties the wait to this request. Afterward the event must carry id
        // 7, and is_requesting must already be false.
        const int before = recorder.finished;
        ASSERT_TRUE(http.request(7, url, headers));
        EXPECT_TRUE(http.is_requesting());
        ASSERT_TRUE(PumpUntil([&] { return recorder.finished > before; }, 5s));
        EXPECT_EQ(recorder.id, 7u);
        EXPECT_FALSE(http.is_requesting());
    }

    platform::testing::ScopedMachine machine_;
};

HttpTestServer::Reply Send(std::string bytes, bool close = false) {
    HttpTestServer::Reply reply;
    reply.bytes = std::move(bytes);
    reply.close = close;
    return reply;
}

// Each reply shape must give the same body both in response.body and as the joined pieces. The
// shapes are a Content-Length body, a zero length, a 204 with no length, a chunked body ending in
// a zero chunk, and a body with no length that ends when the server closes.
TEST_F(AsynHttpTest, SizedChunkedAndUntilCloseBodies) {
    struct Case {
        const char* name;
        std::string reply;
        bool close;
        std::string body;
    };
    const Case cases[] = {
        {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "hello"},
        {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, ""},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, ""},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n0\r\n\r\n",
         false, "wiki"},
        {"until close", "HTTP/1.1 200 OK\r\n\r\nto the end", true, "to the end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server([&](const std::string&, int, int) { return Send(c.reply, c.close); });
        Recorder recorder;
        net::asyn_http http(&recorder);
        Get(http, recorder, server.Url("/file?q=1"));
        ASSERT_EQ(recorder.error, 0u);
        ASSERT_TRUE(recorder.response);
        EXPECT_EQ(recorder.response->body, c.body);
        EXPECT_EQ(recorder.streamed, c.body);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The request line keeps the path and query as given, and Host carries the port. With no
        // headers passed, nothing else is sent before the empty line.
        EXPECT_EQ(requests[0], "GET /file?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(server.port()) + "\r\n\r\n");
    }
}

TEST_F(AsynHttpTest, PiecesCarryTheirPositionAndMayStayOutOfTheBody) {
    HttpTestServer server([](const std::string&, int, int) {
        HttpTestServer::Reply reply;
        reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n";
        // The server sends 300000 'x' bytes after the headers, which arrive as several pieces; the
        // first piece starts at position 0.
        reply.filler = 300000;
        return reply;
    });
    Recorder recorder;
    recorder.keep_pieces = false;
    net::asyn_http http(&recorder);
    Get(http, recorder, server.Url("/big"));
    ASSERT_TRUE(recorder.response);
    EXPECT_TRUE(recorder.response->body.empty());
    EXPECT_EQ(recorder.streamed, std::string(300000, 'x'));
    ASSERT_GT(recorder.positions.size(), 1u);
    EXPECT_EQ(recorder.positions[0], 0u);
}

// Reuse needs both the client's Connection: Keep-Alive and the server's keep-alive answer; the
// second body is then 0, matching one connection, and otherwise it is 1, matching two.
TEST_F(AsynHttpTest, KeepAliveReusesTheConnectionOnlyWhenBothSidesAsk) {
    struct Case {
        bool client_asks;
        bool server_agrees;
        int connections;
    };
    for (const Case& c : {Case{true, true, 1}, Case{true, false, 2}, Case{false, true, 2}}) {
        SCOPED_TRACE(std::to_string(c.client_asks) + std::to_string(c.server_agrees));
        // The one-byte body is the index of the connection the request arrived on, starting at 0.
        HttpTestServer server([&](const std::string&, int connection, int) {
            return Send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n" +
                        std::string(c.server_agrees ? "Connection: keep-alive\r\n" : "") + "\r\n" +
                        std::to_string(connection));
        });
        Recorder recorder;
        net::asyn_http http(&recorder);
        net::http_headers headers;
        if (c.client_asks) {
            headers.push_back({"Connection", "Keep-Alive"});
        }
        Get(http, recorder, server.Url("/one"), headers);
        Get(http, recorder, server.Url("/two"), headers);
        ASSERT_TRUE(recorder.response);
        EXPECT_EQ(recorder.response->body, std::to_string(c.connections - 1));
        EXPECT_EQ(server.connections(), c.connections);
    }
}

// Bytes that arrive on a kept connection while no request runs are never read as the next
// response: the connection goes, and the next request opens a new one.
TEST_F(AsynHttpTest, UnaskedBytesOnAKeptConnectionCloseIt) {
    // The promise holds the unasked bytes back until the first GET has ended, so they reach an
    // idle client. The wait on ended() lets that connection finish before the second GET.
    std::promise<void> idle;
    const std::shared_future<void> client_idle = idle.get_future().share();
    HttpTestServer server([&](const std::string&, int connection, int index) {
        HttpTestServer::Reply reply =
            Send("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\n" +
                 std::to_string(connection));
        if (index == 0) {
            reply.unasked = [client_idle] {
                client_idle.wait_for(5s);
                return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale");
            };
        }
        return reply;
    });
    Recorder recorder;
    net::asyn_http http(&recorder);
    const net::http_headers keep = {{"Connection", "Keep-Alive"}};
    Get(http, recorder, server.Url("/one"), keep);
    idle.set_value();
    ASSERT_TRUE(PumpUntil([&] { return server.ended() == 1; }, 5s));
    Get(http, recorder, server.Url("/two"), keep);
    ASSERT_TRUE(recorder.response);
    // A body of "1" shows that the second GET went out on a new connection and did not read
    // "stale" as its response.
    EXPECT_EQ(recorder.response->body, "1");
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(AsynHttpTest, RedirectsAbsoluteAndRelative) {
    HttpTestServer target([](const std::string&, int, int) {
        return Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntarget");
    });
    struct Case {
        const char* location;
        const char* followed;  // request line of the second request
        bool other_server;
    };
    const std::string absolute = target.Url("/elsewhere/x");
    // An absolute Location moves to the other server with that server's Host. A leading slash
    // replaces the path. A bare name replaces the last segment, so "sibling" sits beside "start".
    // A query alone keeps the path and swaps the query.
    const Case cases[] = {
        {absolute.c_str(), "GET /elsewhere/x HTTP/1.1", true},
        {"/docs/y", "GET /docs/y HTTP/1.1", false},
        {"sibling", "GET /dir/sibling HTTP/1.1", false},
        {"?page=2", "GET /dir/start?page=2 HTTP/1.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        HttpTestServer server([&](const std::string&, int, int index) {
            if (index == 0) {
                return Send(std::string("HTTP/1.1 302 Found\r\nLocation: ") + c.location +
                            "\r\nContent-Length: 0\r\n\r\n");
            }
            return Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhere");
        });
        Recorder recorder;
        net::asyn_http http(&recorder);
        Get(http, recorder, server.Url("/dir/start?q"));
        ASSERT_EQ(recorder.error, 0u);
        ASSERT_TRUE(recorder.response);
        EXPECT_EQ(recorder.response->body, c.other_server ? "target" : "here");
        // The last request on whichever server received the redirect is the one that followed it.
        const auto& seen = c.other_server ? target.requests() : server.requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().substr(0, seen.back().find('\r')), c.followed);
        const std::string host = c.other_server ? "127.0.0.1:" + std::to_string(target.port())
                                                : "127.0.0.1:" + std::to_string(server.port());
        EXPECT_NE(seen.back().find("\r\nHost: " + host + "\r\n"), std::string::npos);
    }
}

TEST_F(AsynHttpTest, RedirectLimitAndBadLocations) {
    struct Case {
        const char* location;
        int redirects_before_success;  // -1: always redirect
        std::uint32_t code;
        std::size_t requests;
    };
    // With 5, indices 0 to 4 redirect and index 5 answers ok, which is 6 requests. Endless
    // redirects also stop at 6 requests with the loop error, so at most five redirects are
    // followed. An empty, https or host-less Location ends at the first response.
    const Case cases[] = {
        {"/again", 5, 0, 6},
        {"/again", -1, zu::error::http_redirect_loop, 6},
        {"", -1, zu::error::http_redirect_url_invalid, 1},
        {"https://secure.test/", -1, zu::error::http_redirect_url_invalid, 1},
        {"http://:99/", -1, zu::error::http_redirect_url_invalid, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.location) + " " + std::to_string(c.redirects_before_success));
        HttpTestServer server([&](const std::string&, int, int index) {
            if (c.redirects_before_success >= 0 && index >= c.redirects_before_success) {
                return Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            }
            // An empty location sends no Location header at all.
            const std::string location =
                *c.location != 0 ? std::string("Location: ") + c.location + "\r\n" : "";
            return Send("HTTP/1.1 301 Moved Permanently\r\n" + location +
                        "Content-Length: 0\r\n\r\n");
        });
        Recorder recorder;
        net::asyn_http http(&recorder);
        Get(http, recorder, server.Url("/start"));
        EXPECT_EQ(recorder.error, c.code);
        EXPECT_EQ(server.requests().size(), c.requests);
    }
}

TEST_F(AsynHttpTest, ReceiveTimeoutEndsTheRequest) {
    HttpTestServer server([](const std::string&, int, int) {
        HttpTestServer::Reply reply;
        reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
        reply.hang = true;
        return reply;
    });
    Recorder recorder;
    net::asyn_http http(&recorder);
    http.set_recv_timeout(50);
    Get(http, recorder, server.Url("/slow"));
    // The server sends 3 of the 10 announced bytes and then hangs. With a 50 ms receive timeout
    // the request ends with code 995.
    EXPECT_EQ(recorder.error, 995u);
}

TEST_F(AsynHttpTest, MalformedResponsesEndWithTheirCode) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string reply;
        std::uint32_t code;
    };
    // Every reply is followed by a close. A cut at any stage reports a graceful close, and content
    // errors carry their own codes. "Header too long" is 9000 bytes with no line end, and "chunk
    // not ended by CRLF" declares 2 bytes but sends "abc". No response is delivered in any case.
    const Case cases[] = {
        {"closed before any byte", "", zu::error::connection_closed_gracefully},
        {"closed inside the headers", "HTTP/1.1 200 OK\r\n",
         zu::error::connection_closed_gracefully},
        {"closed inside a sized body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
         zu::error::connection_closed_gracefully},
        {"closed inside chunks", chunked + "5\r\nab", zu::error::connection_closed_gracefully},
        {"bad status line", "HTTP/1.1 OK\r\n\r\n", zu::error::http_header_invalid},
        {"empty header value", "HTTP/1.1 200 OK\r\nX: \r\n\r\n", zu::error::http_header_invalid},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: lots\r\n\r\n",
         zu::error::http_header_invalid},
        {"header too long", "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'h'),
         zu::error::format_invalid},
        {"chunk size not a number", chunked + "xyz\r\n", net::kChunkSizeInvalid},
        {"chunk not ended by CRLF", chunked + "2\r\nabc\r\n0\r\n\r\n", zu::error::format_invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server([&](const std::string&, int, int) { return Send(c.reply, true); });
        Recorder recorder;
        net::asyn_http http(&recorder);
        Get(http, recorder, server.Url("/bad"));
        EXPECT_EQ(recorder.error, c.code);
        EXPECT_FALSE(recorder.response);
    }
}

TEST_F(AsynHttpTest, RequestsThatCannotGoOutAreRefusedAtOnce) {
    Recorder recorder;
    net::asyn_http http(&recorder);
    net::http_request request;
    // Requests that cannot go out are refused at once and leave the client idle. The cases are no
    // Host, a lower-case name, port 0, an empty host and an https URL.
    EXPECT_FALSE(http.request(1, request));  // no "Host"
    request.headers = {{"host", "127.0.0.1"}};
    EXPECT_FALSE(http.request(1, request));  // the name is exact
    request.headers = {{"Host", "127.0.0.1:0"}};
    EXPECT_FALSE(http.request(1, request));
    request.headers = {{"Host", ":80"}};
    EXPECT_FALSE(http.request(1, request));
    EXPECT_FALSE(http.request(1, std::string("https://127.0.0.1/")));
    EXPECT_FALSE(http.is_requesting());

    HttpTestServer server([](const std::string&, int, int) {
        HttpTestServer::Reply reply;
        reply.hang = true;
        return reply;
    });
    ASSERT_TRUE(http.request(1, server.Url("/")));
    EXPECT_FALSE(http.request(2, server.Url("/")));  // one request at a time
    // Closing with a request in flight ends it without raising any event.
    http.close();
    EXPECT_FALSE(http.is_requesting());
    EXPECT_EQ(recorder.finished, 0);
}

// A receiver that deletes the client inside its final event.
class Deleter : public Recorder {
  public:
    // Records the event first and then deletes the client from inside it, nulling the pointer the
    // test waits on.
    net::asyn_http* http = nullptr;
    std::uint32_t on_response(std::uint32_t request_id, net::http_response& r) override {
        Recorder::on_response(request_id, r);
        delete http;
        http = nullptr;
        return 0;
    }
    std::uint32_t on_error(std::uint32_t request_id, std::uint32_t code) override {
        Recorder::on_error(request_id, code);
        delete http;
        http = nullptr;
        return 0;
    }
};

TEST_F(AsynHttpTest, ReceiverMayDeleteTheClientInsideItsEvent) {
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail);
        HttpTestServer server([&](const std::string&, int, int) {
            return Send(fail ? "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab"
                             : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab",
                        true);
        });
        Deleter deleter;
        deleter.http = new net::asyn_http(&deleter);
        ASSERT_TRUE(deleter.http->request(3, server.Url("/")));
        ASSERT_TRUE(PumpUntil([&] { return deleter.http == nullptr; }, 5s));
        // The two-byte body ends normally. Nine announced bytes with only two sent before the
        // close end in the graceful-close error. In both cases the client is deleted inside its
        // event.
        EXPECT_EQ(deleter.error, fail ? zu::error::connection_closed_gracefully : 0u);
    }
}

}  // namespace
