// The packet client of the yop namespace chunk, run from Lua against a query-service stand-in
// on loopback that takes each POST body apart, answers with a packet, and records the order.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/testing/pump.h"
#include "platform/win32.h"
#include "support/packet_wire.h"
#include "support/yop_lua_fixture.h"
#include "utility/lua/zu_lua.h"
#include "utility/tests/support/http_test_server.h"

using namespace std::chrono_literals;
using namespace packet_wire;
using platform::testing::PumpUntil;
using zu_test::HttpTestServer;

namespace {

// The query-service stand-in. Packets follow the test's template: magic, seq, length, command,
// compress flag, kind (20 bytes), then a text and a list of numbers.
class QueryService {
  public:
    // The request handler ignores its two int arguments and hands the raw request text to Answer.
    // server_ is declared last, so it is built after, and destroyed before, the fields Answer
    // uses.
    QueryService()
        : server_([this](const std::string& request, int, int) { return Answer(request); }) {}

    std::uint16_t port() const { return server_.port(); }
    // Atomic because the test flips it while Answer reads it on each request.
    void set_encrypted(bool encrypted) { encrypted_ = encrypted; }
    std::vector<std::string> requests() const { return server_.requests(); }
    // The texts of the requests in the order they came.
    std::vector<std::string> texts() const {
        // Answer appends under the same lock, so the copy returned here is never taken mid-append.
        std::lock_guard<std::mutex> guard(lock_);
        return texts_;
    }

  private:
    // Builds one HTTP reply per POST, and every reply closes the connection. The body is checked
    // to hold at least the 24-byte head (20 header bytes plus the text length). Its length field
    // at offset 8 must also equal the bytes after the first 12. For ask('first') the body is 24 +
    // 5 + 4 = 33 bytes, so the length field must be 21, which is 16 + #text.
    HttpTestServer::Reply Answer(const std::string& request) {
        HttpTestServer::Reply reply;
        reply.close = true;
        std::string packet = request.substr(request.find("\r\n\r\n") + 4);
        // The check runs on the bytes as received, before decryption. For an encrypted packet, the
        // length is the padded cipher size that Cipher wrote.
        if (packet.size() < 24 || GetLe32(packet, 8) + 12 != packet.size()) {
            reply.bytes = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
            return reply;
        }
        if (encrypted_) {
            // Cipher also rewrites offset 8 to the plaintext size, so the text offsets below read
            // the clear record.
            packet = Cipher(packet, false);
        }
        const std::string text = packet.substr(24, GetLe32(packet, 20));
        {
            std::lock_guard<std::mutex> guard(lock_);
            texts_.push_back(text);
        }
        // A 'hang' request gets no answer, which gives the receive-timeout test something to wait
        // on.
        if (text == "hang") {
            reply.hang = true;
            return reply;
        }
        // The answer record keeps the request's first 20 bytes, then holds a text length,
        // "answer:" plus the text, and a zero count for an empty ids list. For 'first' that is 20
        // + 4 + 12 + 4 = 40 bytes.
        const std::string answer = "answer:" + text;
        std::string record =
            packet.substr(0, 20) + std::string(4, '\0') + answer + std::string(4, '\0');
        // The command becomes 99 and the text length is set. The length field becomes 40 - 12 = 28
        // in the 'first' example, which is the form the test's template decodes.
        PutLe32(record, 12, 99);
        PutLe32(record, 20, static_cast<std::uint32_t>(answer.size()));
        PutLe32(record, 8, static_cast<std::uint32_t>(record.size() - 12));
        if (encrypted_) {
            // Encryption pads the part after byte 12 and rewrites the length field again to the
            // padded size.
            record = Cipher(record, true);
        }
        reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(record.size()) +
                      "\r\nConnection: close\r\n\r\n" + record;
        return reply;
    }

    // Starts true, so the first requests of every test are expected in the client's default sealed
    // form.
    std::atomic<bool> encrypted_{true};
    mutable std::mutex lock_;
    std::vector<std::string> texts_;
    HttpTestServer server_;
};

// Fixture that runs a yop packet client against a QueryService on loopback. Winsock is started
// before the Lua state and cleaned up after it. The 'query' template may already exist from an
// earlier test, since templates live for the process, so 27000811 is accepted too. Each handler
// appends "tag code text command" to `done`. ask() fills the length field itself as 16 + #text, to
// match what QueryService checks on unencrypted packets.
class YopClientTest : public YopLuaTest {
  protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        YopLuaTest::SetUp();
        RegisterZuLuaObjects(env_);
        Expect(R"(
            bin = yop.encoding.binary
            local code = bin.register('query', {type = 'struct', name = 'packet',
              opt = {no_struct_size = true}, member = {
                {type = 'uint32', name = 'magic', default = 1234}, {type = 'uint32', name = 'seq'},
                {type = 'uint32', name = 'length'}, {type = 'uint32', name = 'command'},
                {type = 'uint16', name = 'compress'}, {type = 'uint16', name = 'kind'},
                {type = 'string', name = 'text'},
                {type = 'list', name = 'ids', item = {type = 'uint32', name = 'id'}}}})
            assert(code == 0 or code == 27000811, code)
            done = {}
            function handler(tag)
              return function(code, value)
                done[#done + 1] = tag .. ' ' .. tostring(code) .. ' ' ..
                                  tostring(value and value.text) .. ' ' ..
                                  tostring(value and value.command)
              end
            end
            -- Without encryption the length field is the script's to set.
            function ask(text) return {seq = 1, length = 16 + #text, text = text, ids = {}} end)");
        const std::string create =
            "client = yop_create_object('yop.velmora.shub.client', "
            "{host = '127.0.0.1', port = " +
            std::to_string(service_.port()) + "})";
        Expect(create);
    }
    void TearDown() override {
        // The client is reset and collected while the Lua state and Winsock are still up. Only
        // then does the base fixture tear the state down.
        Expect("client:reset() client = nil collectgarbage('collect')");
        YopLuaTest::TearDown();
        WSACleanup();
    }

    // Pumps until the handlers have been called `count` times; their lines joined by "|".
    std::string WaitDone(int count) {
        // Show("#done") gives a bare number, so it compares directly with the count. On timeout
        // the lines gathered so far are shown. Show quotes strings with %q, which is why the
        // expected results carry surrounding quotes.
        EXPECT_TRUE(PumpUntil([&] { return Show("#done") == std::to_string(count); }, 10s))
            << Show("table.concat(done, '|')");
        return Show("table.concat(done, '|')");
    }

    QueryService service_;
};

// Only the first push checks the return code. 'low' (priority 0) and 'high' (5) are pushed in that
// order, yet the service must see 'high' first. The last check shows that a non-function where the
// handler goes raises an error with that text.
TEST_F(YopClientTest, HigherPriorityGoesFirst) {
    Expect(R"(
        assert(client:push('query', ask('first'), 'query', handler('first')) == 0)
        client:push('query', ask('low'), 'query', handler('low'), 0)
        client:push('query', ask('high'), 'query', handler('high'), 5))");
    EXPECT_EQ(WaitDone(3), "\"first 0 answer:first 99|high 0 answer:high 99|low 0 answer:low 99\"");
    EXPECT_EQ(service_.texts(), (std::vector<std::string>{"first", "high", "low"}));
    EXPECT_EQ(Show("select(2, pcall(client.push, client, 'query', ask('x'), 'query', 5))"),
              "\"client:push {please set on_resp_event with a function argument!}\"");
}

// The 200 ms receive timeout hits the 'hang' request. Its handler gets code 995 and no value, and
// the next item in the queue is still sent and answered.
TEST_F(YopClientTest, ReceiveTimeOutReachesTheHandler) {
    Expect(R"(
        assert(client:set_opt('recv_timeout', 200) == 0)
        client:push('query', ask('hang'), 'query', handler('hang'))
        client:push('query', ask('after'), 'query', handler('after')))");
    EXPECT_EQ(WaitDone(2), "\"hang 995 nil nil|after 0 answer:after 99\"");
}

// Errors from encoding are passed to the handler with the same codes bin.encode gives: 27000840
// for an unknown template and 27000842 for a number given to a string. Neither failure reaches the
// service, and the queue moves on to 'last'.
TEST_F(YopClientTest, EncodingErrorDoesNotStallTheQueue) {
    Expect(R"(
        client:push('query', ask('first'), 'query', handler('first'))
        client:push('no such template', ask('bad'), 'query', handler('bad'))
        client:push('query', {text = 5}, 'query', handler('bad value'))
        client:push('query', ask('last'), 'query', handler('last')))");
    EXPECT_EQ(WaitDone(4),
              "\"first 0 answer:first 99|bad 27000840 nil nil|bad value 27000842 nil nil|"
              "last 0 answer:last 99\"");
    EXPECT_EQ(service_.texts(), (std::vector<std::string>{"first", "last"}));
}

// WaitDone(1) makes sure the sealed exchange is over before the service stops decrypting. The
// clear push comes only after that, so the service never reads a cipher packet as plain or the
// other way round. The checks that follow contrast the two requests. The first, under default
// options, closes the connection and hides 'sealed'. The second, after keep_alive and no_encrypt,
// asks for Keep-Alive and carries 'clear' readably.
TEST_F(YopClientTest, OptionsShowOnTheWire) {
    Expect("client:push('query', ask('sealed'), 'query', handler('sealed'))");
    WaitDone(1);
    service_.set_encrypted(false);
    Expect(R"(
        assert(client:set_opt('keep_alive', true) == 0)
        assert(client:set_opt('no_encrypt', true) == 0)
        client:push('query', ask('clear'), 'query', handler('clear')))");
    EXPECT_EQ(WaitDone(2), "\"sealed 0 answer:sealed 99|clear 0 answer:clear 99\"");
    const std::vector<std::string> requests = service_.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(service_.port()) + "\r\n";
    for (const std::string& request : requests) {
        EXPECT_EQ(request.rfind("POST / HTTP/1.1\r\n", 0), 0u) << request;
        EXPECT_NE(request.find(host), std::string::npos) << request;
    }
    EXPECT_NE(requests[0].find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(requests[0].find("sealed"), std::string::npos);
    EXPECT_NE(requests[1].find("Connection: Keep-Alive\r\n"), std::string::npos);
    EXPECT_NE(requests[1].find("clear"), std::string::npos);
}

}  // namespace
