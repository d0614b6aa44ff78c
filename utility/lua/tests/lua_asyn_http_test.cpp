// The two asynchronous HTTP classes, run from Lua against scripted loopback servers.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/testing/pump.h"
#include "platform/win32.h"
#include "support/zu_lua_fixture.h"
#include "utility/error.h"
#include "utility/tests/support/http_test_server.h"

using namespace std::chrono_literals;
using platform::testing::PumpUntil;
using zu_test::HttpTestServer;

namespace {

// Builds a reply carrying only the given raw bytes; other Reply fields such as hang and
// bytesPerSecond keep their defaults, which tests set themselves when they need them.
HttpTestServer::Reply Send(std::string bytes) {
    HttpTestServer::Reply reply;
    reply.bytes = std::move(bytes);
    return reply;
}

// Holds a server's answer back until the test opens it.
class Gate {
  public:
    // Sets the flag under the lock before waking waiters; once open the gate stays open, so later
    // Wait calls return at once.
    void Open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> guard(lock_);
        // The predicate covers spurious wakeups and an Open that came before Wait, which would
        // otherwise block the server thread forever.
        changed_.wait(guard, [this] { return open_; });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Starts Winsock around the Lua fixture and defines, for every test, the two factories and the
// watch helpers used to see whether handlers were freed.
class LuaAsynHttpTest : public ZuLuaTest {
  protected:
    void SetUp() override {
        WSADATA data;
        // Winsock starts before the base fixture and, in TearDown, stops only after it, so the
        // base fixture's whole lifetime lies inside Winsock's.
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        ZuLuaTest::SetUp();
        // watch holds functions as weak keys, so an entry vanishes once nothing else references
        // the function; watch_empty is true only when every watched handler has been collected.
        Expect(R"(
            http_factory = ZUGetObject('zu.win32.net.asyn_http.factory')
            file_factory = ZUGetObject('zu.win32.net.asyn_http_file.factory')
            -- Functions kept here disappear once nothing else holds them.
            watch = setmetatable({}, {__mode = 'k'})
            function watched(fn) watch[fn] = true return fn end
            -- A collected object's finalizer lets go of its functions; they go in the next cycle.
            function watch_empty()
              collectgarbage('collect')
              collectgarbage('collect')
              return next(watch) == nil
            end)");
    }
    void TearDown() override {
        ZuLuaTest::TearDown();
        WSACleanup();
    }

    // Defines PORT, URL (the server's root) and HOST (the value for a Host header) as Lua globals
    // for the scripts.
    void SetServer(const HttpTestServer& server) {
        Expect("PORT = " + std::to_string(server.port()) + "\nURL = '" + server.Url("/") +
               "'\nHOST = '127.0.0.1:" + std::to_string(server.port()) + "'");
    }
    // Only a shown value of exactly true counts, so a number or any other truthy Lua value reads
    // as false.
    bool Truthy(const std::string& expression) { return Show(expression) == "true"; }
    bool PumpFor(const std::string& expression) {
        // Handler events are delivered while the pump runs, so a test waits here, re-evaluating
        // the expression, rather than sleeping; the answer is false after 20 seconds.
        return PumpUntil([&] { return Truthy(expression); }, 20s);
    }
};

// Unknown names, a differently cased name, the other class's event names and a nil handler are
// refused with false, and a name with no handler detaches false; each real event name attaches,
// then detaches true once and false the second time.
TEST_F(LuaAsynHttpTest, AttachAndDetachRules) {
    Expect(R"(
        local h = http_factory:create_instance()
        local f = file_factory:create_instance()
        local fn = watched(function() end)
        assert(h:attach_event('on_asyn_http_bogus', fn) == false)
        assert(h:attach_event('On_asyn_http_error', fn) == false)
        assert(h:attach_event('on_asyn_http_file_ready', fn) == false)
        assert(f:attach_event('on_asyn_http_error', fn) == false)
        assert(h:attach_event('on_asyn_http_error', nil) == false)
        assert(h:detach_event('on_asyn_http_error') == false)
        assert(h:detach_event('on_asyn_http_bogus') == false)
        for _, name in ipairs({'on_asyn_http_request_send_piece', 'on_asyn_http_response',
                               'on_asyn_http_response_piece', 'on_asyn_http_error'}) do
          assert(h:attach_event(name, function() end) == true, name)
          assert(h:detach_event(name) == true and h:detach_event(name) == false, name)
        end
        for _, name in ipairs({'on_asyn_http_file_ready', 'on_asyn_http_file_error'}) do
          assert(f:attach_event(name, function() end) == true, name)
          assert(f:detach_event(name) == true and f:detach_event(name) == false, name)
        end)");
    // Refused attachments kept nothing.
    EXPECT_TRUE(Truthy("watch_empty()"));
    // None of the refusals raised a Lua error.
    EXPECT_TRUE(Errors().empty());
}

// Malformed request tables and values holding CR or LF are refused before anything is sent: table
// and header forms answer nil, forms with a bad URL answer false, and each sets the last error to
// invalid_message_field.
TEST_F(LuaAsynHttpTest, BadTablesAndLineBreaksAreRefused) {
    Expect("h = http_factory:create_instance()\nf = file_factory:create_instance()");
    const struct {
        const char* call;
        const char* shown;
    } kCases[] = {
        {"h:request(1, {Body = 5})", "nil"},
        {"h:request(1, {[1] = 'x'})", "nil"},
        {"h:request(1, {Other = {}})", "nil"},
        {"h:request(1, {['Request-Line'] = {Verb = 'GET'}})", "nil"},
        {"h:request(1, {['Request-Line'] = {Method = 5}})", "nil"},
        {"h:request(1, {['Request-Line'] = {Method = 'GET / HTTP/1.1\\r\\nX: y'}})", "nil"},
        {"h:request(1, {['Request-Line'] = {['Request-URI'] = '/\\n'}})", "nil"},
        {"h:request(1, {Headers = {A = true}})", "nil"},
        {"h:request(1, {Headers = {['X\\r\\nY'] = 'v'}})", "nil"},
        {"h:request(1, 'http://127.0.0.1:1/', {A = 'v\\r\\nInjected: 1'})", "nil"},
        {"h:request(1, 'http://127.0.0.1:1/', 'not a table')", "nil"},
        {"h:request(1, 5)", "nil"},
        {"f:request_file(1, 'http://127.0.0.1:1/', {A = {}}, 'C:\\\\x')", "nil"},
        {"f:request_file(1, 'http://127.0.0.1:1/', {A = 'a\\rb'}, 'C:\\\\x')", "nil"},
        {"f:request_file(1, 'http://127.0.0.1:1/', nil, 'C:\\\\x')", "nil"},
        // A URL form answers false.
        {"h:request(1, 'http://127.0.0.1:1/a\\r\\nX: y')", "false"},
        {"h:request(1, 'http://127.0.0.1:1/a\\n', {})", "false"},
        {"f:request_file(1, 'http://127.0.0.1:1/\\nX', {}, 'C:\\\\x')", "false"},
    };
    for (const auto& c : kCases) {
        // Clearing the last error first makes the check below see only what this call set.
        SetLastError(0);
        EXPECT_EQ(Show(c.call), c.shown) << c.call;
        EXPECT_EQ(GetLastError(), DWORD{zu::error::invalid_message_field}) << c.call;
    }
    // No refused call left a request running.
    EXPECT_EQ(Show("h:is_requesting(), f:is_requesting()"), "false,false");
}

TEST_F(LuaAsynHttpTest, DownloadReportsEachOutcome) {
    // Answers by request index: the first download gets the payload, the second gets 304 only if
    // it carries If-Modified-Since, and anything else gets 404. The second event's outcome of 1,
    // against 0 for the first, shows that the repeat download to the same path asked with that
    // header.
    HttpTestServer server([](const std::string& request, int, int index) {
        if (index == 0) {
            return Send("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\npayload");
        }
        if (index == 1 && request.find("If-Modified-Since: ") != std::string::npos) {
            return Send("HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n");
        }
        return Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    });
    SetServer(server);
    std::filesystem::create_directories(machine_.DriveC() + "/dl");
    // The second attach of on_asyn_http_file_ready replaces the first, so 'replaced' must never
    // appear among the events.
    Expect(R"(
        events = {}
        f = file_factory:create_instance()
        f:attach_event('on_asyn_http_file_ready', function() events[#events + 1] = 'replaced' end)
        f:attach_event('on_asyn_http_file_ready', function(id, url, path, outcome)
          events[#events + 1] = table.concat({'ready', id, url, path, outcome}, ' ')
        end)
        f:attach_event('on_asyn_http_file_error', function(id, url, code)
          events[#events + 1] = table.concat({'error', id, url, code}, ' ')
        end)
        assert(f:request_file(1, URL, {}, 'C:\\dl\\file.bin') == true)
        assert(f:is_requesting())
        -- One download at a time.
        assert(f:request_file(9, URL, {}, 'C:\\dl\\other.bin') == false))");
    // Each request waits for the previous event because one object runs only one download at a
    // time.
    ASSERT_TRUE(PumpFor("#events == 1"));
    // The header value 1 is a Lua number; the server must see it as the text 1.
    Expect(
        "assert(not f:is_requesting())\n"
        "assert(f:request_file(2, URL, {['X-Test'] = 1}, 'C:\\\\dl\\\\file.bin'))");
    ASSERT_TRUE(PumpFor("#events == 2"));
    Expect("assert(f:request_file(3, URL .. 'missing', {}, 'C:\\\\dl\\\\other.bin'))");
    ASSERT_TRUE(PumpFor("#events == 3"));

    const std::string url = server.Url("/");
    // Ready events give id, URL, path and outcome; the error event gives the HTTP status 404 as
    // its code.
    EXPECT_EQ(Show("table.concat(events, '\\n')"), "ready 1 " + url + " C:\\dl\\file.bin 0\n" +
                                                       "ready 2 " + url + " C:\\dl\\file.bin 1\n" +
                                                       "error 3 " + url + "missing 404");
    std::ifstream in(machine_.DriveC() + "/dl/file.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "payload");
    // Three requests, not four: the refused request 9 never reached the server.
    ASSERT_EQ(server.requests().size(), 3u);
    EXPECT_NE(server.requests()[1].find("X-Test: 1\r\n"), std::string::npos);
}

// A request given as a table is rebuilt on the wire and shown back in events: Payload appears as
// the request's Body, the number 42.9 as header X-N becomes 42, and of the repeated response
// header X-A only the last value, 2, is shown.
TEST_F(LuaAsynHttpTest, RequestTableArrivesAsSent) {
    HttpTestServer server([](const std::string&, int, int) {
        return Send("HTTP/1.1 201 Made\r\nContent-Length: 5\r\nX-A: 1\r\nX-A: 2\r\n\r\nhello");
    });
    SetServer(server);
    Expect(R"(
        h = http_factory:create_instance()
        h:attach_event('on_asyn_http_request_send_piece', function(id, request, sent, total)
          sent_line = request['Request-Line'].Method .. ' ' .. request['Request-Line']['Request-URI']
          sent_body, sent_total = request.Body, total
        end)
        h:attach_event('on_asyn_http_response', function(id, response)
          local status = response['Status-Line']
          got = table.concat({id, status['HTTP-Version'], status['Status-Code'],
                              status['Reason-Phrase'], response.Headers['X-A'], response.Body}, '|')
        end)
        assert(h:request(7, {['Request-Line'] = {Method = 'POST', ['Request-URI'] = '/echo?q=1'},
                             Headers = {Host = HOST, ['X-N'] = 42.9},
                             Payload = 'hello body'}) == true))");
    ASSERT_TRUE(PumpFor("got ~= nil"));
    EXPECT_EQ(Show("got"), "7|HTTP/1.1|201|Made|2|hello");
    EXPECT_EQ(Show("sent_line, sent_body"), "POST /echo?q=1,hello body");
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string sent = server.requests()[0];
    EXPECT_EQ(sent.rfind("POST /echo?q=1 HTTP/1.1\r\n", 0), 0u) << sent;
    EXPECT_NE(sent.find("X-N: 42\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Host: 127.0.0.1:"), std::string::npos) << sent;
    // The last 14 bytes are the 4-byte blank line and the 10-byte payload, so the body follows the
    // headers directly.
    EXPECT_EQ(sent.substr(sent.size() - 14), "\r\n\r\nhello body");
    // The total reported to the send piece handler counts the whole request, request line and
    // headers included, not only the body.
    EXPECT_EQ(Show("sent_total"), std::to_string(sent.size()));
    EXPECT_TRUE(Errors().empty());
}

// What the response piece handler returns decides whether a piece is kept: false or nothing drops
// it, true keeps it, and a handler that raises an error keeps it too.
TEST_F(LuaAsynHttpTest, PieceHandlerDecidesWhatTheBodyKeeps) {
    HttpTestServer server([](const std::string&, int, int) {
        return Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef");
    });
    SetServer(server);
    const struct {
        const char* returned;
        const char* body;
    } kCases[] = {{"false", ""}, {"", ""}, {"true", "abcdef"}, {"error('boom')", "abcdef"}};
    for (const auto& c : kCases) {
        Expect(std::string("body, pieces = nil, ''\n"
                           "h = http_factory:create_instance()\n"
                           "h:attach_event('on_asyn_http_response_piece',\n"
                           "  function(id, response, piece, before)\n"
                           "    pieces = pieces .. before .. ':' .. piece .. ';' return ") +
               c.returned +
               " end)\n"
               "h:attach_event('on_asyn_http_response', function(id, r) body = r.Body end)\n"
               "assert(h:request(1, URL, {['X-B'] = 'b'}))");
        ASSERT_TRUE(PumpFor("body ~= nil")) << c.returned;
        EXPECT_EQ(Show("body"), c.body) << c.returned;
        // In every case the first piece reports 0 bytes kept before it, whatever the handler
        // returns.
        EXPECT_EQ(Show("pieces:sub(1, 2)"), "0:") << c.returned;
    }
}

// A piece event's response shows the body kept before the piece, read while the event runs (each
// piece handed once: the kept body is copied only for a handler that reads it); read later, from
// a response kept by the handler, it is refused unless the handler read it during the event.
TEST_F(LuaAsynHttpTest, PieceEventShowsTheBodyKeptSoFarWhileItRuns) {
    const std::string body = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    HttpTestServer server([&](const std::string&, int, int) {
        HttpTestServer::Reply reply =
            Send("HTTP/1.1 200 OK\r\nContent-Length: 40\r\nX-A: a\r\n\r\n" + body);
        // At 600 bytes per second the 40-byte body arrives over several pieces, which the pieces >
        // 1 check below requires.
        reply.bytesPerSecond = 600;  // a few pieces
        return reply;
    });
    SetServer(server);
    // Odd pieces read r.Body twice, checking that it equals the first `before` bytes both times;
    // even pieces never read it. Every piece's response is kept for the checks after the download.
    Expect("BODY = '" + body + R"('
        checks, pieces, kept = '', 0, {}
        h = http_factory:create_instance()
        h:attach_event('on_asyn_http_response_piece', function(id, r, piece, before)
            pieces = pieces + 1
            kept[pieces] = r
            if pieces % 2 == 1 then
                checks = checks .. tostring(r.Body == BODY:sub(1, before) and
                                            r.Body == BODY:sub(1, before))
            end
            checks = checks .. r['Status-Line']['Status-Code'] .. r.Headers['X-A'] .. ';'
            return true
        end)
        h:attach_event('on_asyn_http_response', function(id, r) body = r.Body end)
        assert(h:request(1, URL)))");
    ASSERT_TRUE(PumpFor("body ~= nil"));
    EXPECT_EQ(Show("body"), body);
    ASSERT_TRUE(Truthy("pieces > 1")) << Show("pieces");
    std::string expected;
    // Each odd piece adds true before its status and header, each even piece only those.
    for (int piece = 1; piece <= std::stoi(Show("pieces")); ++piece) {
        expected += piece % 2 == 1 ? "true200a;" : "200a;";
    }
    EXPECT_EQ(Show("checks"), expected);
    // Read during its event, the first piece's body stays readable later and is still the empty
    // text kept before it.
    EXPECT_TRUE(Truthy("kept[1].Body == ''"));
    EXPECT_TRUE(Truthy("kept[2]['Status-Line']['Status-Code'] == 200"));
    // The second piece's body was never read during its event, so reading it now raises an error
    // while its status line stays readable.
    EXPECT_TRUE(Truthy("not pcall(function() return kept[2].Body end)"));
    EXPECT_TRUE(Truthy("kept[2].Other == nil"));
}

// A send piece event's request shows its whole body while the event runs, read only by a handler
// that asks for it; read later, from a request the handler kept, it is refused the same way.
TEST_F(LuaAsynHttpTest, SendPieceEventShowsTheRequestBodyWhileItRuns) {
    HttpTestServer server([](const std::string&, int, int) {
        return Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    SetServer(server);
    // The same upload runs once with a handler that reads the body and once with one that does
    // not.
    for (const bool reads : {true, false}) {
        Expect(std::string("READS = ") + (reads ? "true" : "false") + R"(
            PAYLOAD = string.rep('0123456789', 3000)
            checks, kept, got = '', nil, nil
            h = http_factory:create_instance()
            h:attach_event('on_asyn_http_request_send_piece', function(id, request, sent, total)
                if READS then checks = checks .. tostring(request.Body == PAYLOAD) end
                checks = checks .. request['Request-Line'].Method .. ';'
                kept = request
            end)
            h:attach_event('on_asyn_http_response', function(id, r) got = r.Body end)
            assert(h:request(1, {['Request-Line'] = {Method = 'POST', ['Request-URI'] = '/up'},
                                 Headers = {Host = HOST}, Payload = PAYLOAD})))");
        ASSERT_TRUE(PumpFor("got ~= nil")) << reads;
        // Every event (one or more, as the socket takes the bytes) saw the request.
        EXPECT_TRUE(Truthy(std::string("checks ~= '' and checks:gsub('") +
                           (reads ? "truePOST;" : "POST;") + "', '') == ''"))
            << Show("checks");
        // A request kept past its event keeps its body only when the handler read it then; its
        // headers stay readable either way.
        EXPECT_TRUE(
            Truthy(reads ? "kept.Body == PAYLOAD" : "not pcall(function() return kept.Body end)"))
            << reads;
        EXPECT_TRUE(Truthy("kept.Headers.Host == HOST")) << reads;
    }
    ASSERT_EQ(server.requests().size(), 2u);
    // The second upload's body, counted from after the blank line ending the headers, is the full
    // 30000 bytes.
    EXPECT_EQ(server.requests()[1].size() - server.requests()[1].find("\r\n\r\n") - 4, 30000u);
}

// The gate holds the server's answer so the Lua object can be dropped mid-request; the request
// keeps its handler alive until the final event, after which everything is freed.
TEST_F(LuaAsynHttpTest, CollectedObjectStillFinishesAndIsThenFreed) {
    Gate gate;
    HttpTestServer server([&](const std::string&, int, int) {
        gate.Wait();
        return Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    });
    SetServer(server);
    Expect(R"(
        local h = http_factory:create_instance()
        h:attach_event('on_asyn_http_response', watched(function(id, r) finished = r.Body end))
        assert(h:request(1, URL)))");
    // Waiting until the server has the request ensures the object is mid-request when the watch
    // check collects garbage.
    ASSERT_TRUE(PumpUntil([&] { return server.requests().size() == 1; }, 20s));
    // The Lua object goes while the request runs; its handler is still kept.
    EXPECT_FALSE(Truthy("watch_empty()"));
    gate.Open();
    ASSERT_TRUE(PumpFor("finished ~= nil"));
    EXPECT_EQ(Show("finished"), "done");
    // The final event gave the last reference back: the receiver and its handlers are gone.
    EXPECT_TRUE(Truthy("watch_empty()"));
}

TEST_F(LuaAsynHttpTest, ClosedRequestGivesItsReferenceBack) {
    HttpTestServer server([](const std::string&, int, int) {
        HttpTestServer::Reply reply;
        // A hanging reply never answers, so the requests stay running until closed.
        reply.hang = true;
        return reply;
    });
    SetServer(server);
    Expect(R"(
        h = http_factory:create_instance()
        h:attach_event('on_asyn_http_error', watched(function() events = 'error' end))
        h:attach_event('on_asyn_http_response', watched(function() events = 'response' end))
        f = file_factory:create_instance()
        f:attach_event('on_asyn_http_file_error', watched(function() events = 'file' end))
        assert(h:request(1, URL))
        assert(f:request_file(1, URL, {}, 'C:\\got.bin')))");
    // Both requests reached the server, so close interrupts running requests rather than idle
    // objects.
    ASSERT_TRUE(PumpUntil([&] { return server.requests().size() == 2; }, 20s));
    Expect(R"(
        h:close()
        f:close()
        assert(not h:is_requesting() and not f:is_requesting())
        h, f = nil, nil)");
    EXPECT_TRUE(Truthy("watch_empty()"));
    // Closing ran no handler: events was never set.
    EXPECT_EQ(Show("events"), "nil");
}

// Handlers attached inside a coroutine run on the main thread: one may resume the suspended
// coroutine that waits for it, and one whose coroutine ended and was collected still runs.
TEST_F(LuaAsynHttpTest, HandlersAttachedInCoroutinesOutliveThem) {
    HttpTestServer server([](const std::string&, int, int) {
        return Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    SetServer(server);
    // waiter yields after starting its request and the response handler resumes it with the body;
    // the wrapped coroutine finishes at once and is collected, yet its handler, kept on the main
    // thread, still runs.
    Expect(R"(
        waiter = coroutine.create(function()
          local h = http_factory:create_instance()
          h:attach_event('on_asyn_http_response', function(id, r)
            assert(coroutine.resume(waiter, r.Body))
          end)
          assert(h:request(1, URL))
          local body = coroutine.yield()
          waited = 'resumed with ' .. body
        end)
        assert(coroutine.resume(waiter))
        coroutine.wrap(function()
          gone = http_factory:create_instance()
          gone:attach_event('on_asyn_http_response', function(id, r) ended = r.Body end)
          assert(gone:request(2, URL))
        end)()
        collectgarbage('collect'))");
    ASSERT_TRUE(PumpFor("waited ~= nil and ended ~= nil"));
    // waiter is dead because its one resume from the handler let it run to its end.
    EXPECT_EQ(Show("waited, ended, coroutine.status(waiter)"), "resumed with ok,ok,dead");
    EXPECT_TRUE(Errors().empty()) << LastError();
}

}  // namespace
