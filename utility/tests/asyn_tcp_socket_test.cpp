// The asynchronous TCP socket against loopback peers started by the test.
#include "utility/asyn_tcp_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "utility/tests/support/http_test_server.h"

using namespace std::chrono_literals;
using platform::testing::PumpUntil;
using zu::win32::net::asyn_tcp_socket;
using zu_test::HttpTestServer;

namespace {

// Records every event in order; received bytes are all consumed.
class Recorder : public zu::win32::net::asyn_tcp_socket_event {
  public:
    // Each callback appends one entry in order of arrival; a run of on_received calls collapses
    // into a single "received" entry, so expected sequences do not depend on how the bytes are
    // split into reads.
    std::vector<std::string> events;
    std::string received;
    // Port passed to on_connected, compared with the server's port to show the remote end is
    // reported.
    std::uint16_t remote_port = 0;
    std::uint32_t error = 0;
    // Optional back pointer: on_error samples the state through it, and on_received deletes
    // through it when delete_on_receive is set.
    asyn_tcp_socket* socket = nullptr;
    bool delete_on_receive = false;
    // Starts at state_connected, so a test expecting state_idle passes only if on_error really saw
    // the socket go idle.
    asyn_tcp_socket::state_t state_at_error = asyn_tcp_socket::state_connected;

    std::uint32_t on_connected(std::uint32_t, std::uint16_t, std::uint32_t,
                               std::uint16_t port) override {
        events.push_back("connected");
        remote_port = port;
        return 0;
    }
    std::uint32_t on_send_complete(std::uint64_t bytes) override {
        events.push_back("sent " + std::to_string(bytes));
        return 0;
    }
    std::uint32_t on_received(const char* data, std::size_t length,
                              std::size_t* consumed) override {
        if (events.empty() || events.back() != "received") {
            events.push_back("received");
        }
        received.append(data, length);
        *consumed = length;
        // Destroys the socket from inside its own callback; clearing the pointer tells the pump
        // predicate and on_error that it is gone.
        if (delete_on_receive) {
            delete socket;
            socket = nullptr;
        }
        return 0;
    }
    std::uint32_t on_error(std::uint32_t code) override {
        events.push_back("error " + std::to_string(code));
        error = code;
        // Tests that never set socket leave it null, so the state is only sampled when a pointer
        // was given.
        if (socket != nullptr) {
            state_at_error = socket->state();
        }
        return 0;
    }
    std::uint32_t on_closed() override {
        events.push_back("closed");
        return 0;
    }
};

class AsynTcpSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WSADATA data;
        // WSAStartup must succeed before any socket call; a fatal failure in SetUp means the test
        // body does not run.
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }

    platform::testing::ScopedMachine machine_;
};

// Replies with the request bytes unchanged, so the client must receive exactly what it sent.
HttpTestServer::Reply Echo(const std::string& request, int, int) {
    return {request};
}

TEST_F(AsynTcpSocketTest, DottedAddressConnectsSendsAndReceives) {
    HttpTestServer server(Echo);
    Recorder recorder;
    asyn_tcp_socket socket(&recorder);
    recorder.socket = &socket;
    ASSERT_TRUE(socket.open("127.0.0.1", server.port()));
    EXPECT_FALSE(socket.open("127.0.0.1", server.port()));  // one window per socket
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(socket.send(request.data(), request.size()));
    // A second send before the first one completes is refused and changes nothing.
    EXPECT_FALSE(socket.send("x", 1));
    EXPECT_EQ(socket.state(), asyn_tcp_socket::state_connecting);  // no lookup for an address
    // No callback fires inside open or send; every event is delivered later from the pumped
    // message loop.
    EXPECT_TRUE(recorder.events.empty());

    ASSERT_TRUE(PumpUntil([&] { return recorder.received.size() == request.size(); }, 5s));
    EXPECT_EQ(recorder.received, request);
    EXPECT_EQ(recorder.remote_port, server.port());
    // Connection, send completion and data arrive in that order, and the completed send reports
    // the full request length.
    EXPECT_EQ(recorder.events,
              (std::vector<std::string>{"connected", "sent " + std::to_string(request.size()),
                                        "received"}));
    // The refused second send never reached the server, which saw one request only.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AsynTcpSocketTest, HostNameIsLookedUp) {
    HttpTestServer server(Echo);
    Recorder recorder;
    asyn_tcp_socket socket(&recorder);
    ASSERT_TRUE(socket.open("localhost", server.port()));
    ASSERT_TRUE(socket.send("ping\r\n\r\n", 8));
    // A host name rather than a dotted address goes through a lookup first, which shows as
    // state_resolving right after send.
    EXPECT_EQ(socket.state(), asyn_tcp_socket::state_resolving);
    ASSERT_TRUE(PumpUntil([&] { return recorder.received == "ping\r\n\r\n"; }, 5s));
}

TEST_F(AsynTcpSocketTest, BadArgumentsAreRefused) {
    Recorder recorder;
    asyn_tcp_socket socket(&recorder);
    // send before any open fails; open then refuses an empty host and port zero.
    EXPECT_FALSE(socket.send("x", 1));  // no window yet
    EXPECT_FALSE(socket.open("", 80));
    EXPECT_FALSE(socket.open("127.0.0.1", 0));
    ASSERT_TRUE(socket.open("127.0.0.1", 80));
    // Even on an opened socket, a zero-length send is refused.
    EXPECT_FALSE(socket.send("", 0));
}

TEST_F(AsynTcpSocketTest, PeerClosingDeliversAllDataBeforeClosed) {
    // A payload this large checks that bytes still pending when the peer closes are all delivered
    // before on_closed.
    const std::string payload(300000, 'p');
    HttpTestServer server([&](const std::string&, int, int) {
        HttpTestServer::Reply reply;
        reply.bytes = payload;
        reply.close = true;
        return reply;
    });
    Recorder recorder;
    asyn_tcp_socket socket(&recorder);
    ASSERT_TRUE(socket.open("127.0.0.1", server.port()));
    ASSERT_TRUE(socket.send("GET\r\n\r\n", 7));
    // Waits for "closed" to be the latest event, so a "received" entry after it would fail the
    // wait.
    ASSERT_TRUE(PumpUntil(
        [&] { return !recorder.events.empty() && recorder.events.back() == "closed"; }, 5s));
    EXPECT_EQ(recorder.received.size(), payload.size());
    // After the peer closes, the socket is back to idle and reports itself not open.
    EXPECT_EQ(socket.state(), asyn_tcp_socket::state_idle);
    EXPECT_FALSE(socket.is_open());
}

TEST_F(AsynTcpSocketTest, IdleTimeoutFailsWithOperationAbortedAfterClosing) {
    HttpTestServer server([](const std::string&, int, int) {
        HttpTestServer::Reply reply;
        // The test relies on this reply never completing the exchange, so the error can only come
        // from the timeout set below.
        reply.hang = true;
        return reply;
    });
    Recorder recorder;
    asyn_tcp_socket socket(&recorder);
    recorder.socket = &socket;
    ASSERT_TRUE(socket.open("127.0.0.1", server.port()));
    // The timeout is set after open but before send.
    socket.set_timeout(50);
    ASSERT_TRUE(socket.send("GET\r\n\r\n", 7));
    ASSERT_TRUE(PumpUntil([&] { return recorder.error != 0; }, 5s));
    EXPECT_EQ(recorder.error, 995u);
    // on_error already sees state_idle, so the socket is closed before the error is reported.
    EXPECT_EQ(recorder.state_at_error, asyn_tcp_socket::state_idle);
    EXPECT_FALSE(socket.is_open());
}

TEST_F(AsynTcpSocketTest, ConnectionErrorsArriveAfterTheStartingCallReturns) {
    // A refused connection fails through the notification; a connect that the stack rejects
    // at once is reported only from the message loop.
    struct Case {
        const char* host;
        std::uint16_t port;
    };
    for (const Case& c : {Case{"127.0.0.1", 1}, Case{"224.0.0.1", 80}}) {
        // Each case gets a fresh recorder and socket; the trace names the host in any failure.
        SCOPED_TRACE(c.host);
        Recorder recorder;
        asyn_tcp_socket socket(&recorder);
        recorder.socket = &socket;
        ASSERT_TRUE(socket.open(c.host, c.port));
        ASSERT_TRUE(socket.send("x", 1));
        // Even the immediate rejection is not reported from inside open or send.
        EXPECT_TRUE(recorder.events.empty());
        ASSERT_TRUE(PumpUntil([&] { return recorder.error != 0; }, 5s));
        // Only a nonzero code is required, since the two failure paths report different errors.
        EXPECT_NE(recorder.error, 0u);
        EXPECT_EQ(recorder.state_at_error, asyn_tcp_socket::state_idle);
    }
}

TEST_F(AsynTcpSocketTest, ReceiverMayDeleteTheSocketInsideAnEvent) {
    HttpTestServer server([](const std::string&, int, int) {
        HttpTestServer::Reply reply;
        reply.bytes = std::string(100000, 'd');
        reply.close = true;
        return reply;
    });
    Recorder recorder;
    recorder.delete_on_receive = true;
    // Heap-allocated because on_received deletes it; the test itself never frees it.
    recorder.socket = new asyn_tcp_socket(&recorder);
    ASSERT_TRUE(recorder.socket->open("127.0.0.1", server.port()));
    ASSERT_TRUE(recorder.socket->send("GET\r\n\r\n", 7));
    // Returning from the pump after the deletion shows the socket tolerated being destroyed inside
    // its own callback.
    ASSERT_TRUE(PumpUntil([&] { return recorder.socket == nullptr; }, 5s));
    EXPECT_FALSE(recorder.received.empty());
}

}  // namespace
