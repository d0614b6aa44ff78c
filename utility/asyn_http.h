// An HTTP/1.1 client that sends one request at a time over asyn_tcp_socket and hands the
// response to asyn_http_event on the thread that made the request. It follows redirects,
// keeps the connection between requests when both sides ask for "Keep-Alive", and reads sized,
// chunked and read-until-close bodies, offering each body piece as it arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "utility/asyn_tcp_socket.h"
#include "utility/http_message.h"

namespace zu::win32::net {

// Receiver of a client's results; calls run on the client's thread. The receiver may start
// the next request, close the client or delete it inside any of them.
class asyn_http_event {
  public:
    virtual ~asyn_http_event() = default;
    // The response is freed when this returns.
    virtual std::uint32_t on_response(std::uint32_t request_id, http_response& response) = 0;
    virtual std::uint32_t on_error(std::uint32_t request_id, std::uint32_t code) = 0;
    // A piece of the body; clearing `keep` keeps it out of response.body. Non-zero stops the
    // handling of the bytes received.
    virtual std::uint32_t on_response_piece(std::uint32_t request_id, http_response& response,
                                            const char* data, std::size_t length,
                                            std::uint64_t position, bool& keep) {
        (void)request_id;
        (void)response;
        (void)data;
        (void)length;
        (void)position;
        (void)keep;
        return 0;
    }
    virtual std::uint32_t on_request_send_piece(std::uint32_t request_id,
                                                const http_request& request, std::uint64_t sent,
                                                std::uint64_t total) {
        (void)request_id;
        (void)request;
        (void)sent;
        (void)total;
        return 0;
    }
};

class asyn_http : public asyn_tcp_socket_event {
  public:
    static constexpr std::uint32_t kNoTimeout = asyn_tcp_socket::kNoTimeout;
    static constexpr std::uint32_t kMaxRedirects = 5;
    static constexpr std::uint64_t kBodyProgressBytes = 1024;

    explicit asyn_http(asyn_http_event* receiver);
    ~asyn_http() override;
    asyn_http(const asyn_http&) = delete;
    asyn_http& operator=(const asyn_http&) = delete;

    // False while a request runs, without a usable "Host" header, or when the connection
    // cannot take the request.
    bool request(std::uint32_t request_id, const http_request& request);
    // A GET of an "http://" URL; false when the URL does not parse.
    bool request(std::uint32_t request_id, const std::string& url);
    bool request(std::uint32_t request_id, const std::string& url, const http_headers& extra);
    // Time-out in milliseconds for the whole request (kNoTimeout or 0: none): from the call
    // that starts it, name lookup, connection and redirects included, until the response is
    // complete, however the server paces what it sends. With a body idle time-out set, it
    // ends once the response's headers are in. A request past it ends with error 995.
    // Setting it while a request waits applies it, counted from that request's start.
    void set_recv_timeout(std::uint32_t milliseconds);
    // Once the response's headers are in, the longest time in milliseconds in which the body
    // may bring fewer than kBodyProgressBytes (kNoTimeout or 0: none, the default): a long body
    // that keeps coming is never cut, one that stalls or trickles ends with error 995.
    void set_body_idle_timeout(std::uint32_t milliseconds);
    bool is_requesting() const { return requesting_; }
    // Forgets the running request without an event and drops the connection.
    void close();

    std::uint32_t on_connected(std::uint32_t local_address, std::uint16_t local_port,
                               std::uint32_t remote_address, std::uint16_t remote_port) override;
    std::uint32_t on_send_complete(std::uint64_t bytes_sent) override;
    std::uint32_t on_sent(std::uint64_t sent, std::uint64_t total) override;
    std::uint32_t on_received(const char* data, std::size_t length, std::size_t* consumed) override;
    std::uint32_t on_error(std::uint32_t code) override;
    std::uint32_t on_closed() override;

  private:
    // Sends a request under the current id; the redirect counter is left as it is.
    bool send_request(std::uint32_t request_id, const http_request& request);
    // Delivers the response or follows its redirect once it is complete and the request sent.
    void try_complete();
    void follow_redirect();
    void fail(std::uint32_t code);
    void reset_exchange();
    // Arms the socket's deadline with what is left of the request's time-out.
    void arm_deadline();

    asyn_http_event* receiver_;
    asyn_tcp_socket socket_;
    std::uint32_t recv_timeout_ = kNoTimeout;
    std::uint32_t body_idle_timeout_ = kNoTimeout;
    // When the running request started (GetTickCount64), for its overall time-out.
    std::uint64_t started_ = 0;
    // The headers are in and the body runs under the idle time-out.
    bool body_phase_ = false;
    // Bytes received since the body's idle time-out was last armed.
    std::uint64_t body_progress_ = 0;
    std::uint32_t request_id_ = 0;
    bool requesting_ = false;
    bool request_sent_ = false;
    bool response_complete_ = false;
    std::string host_;
    std::uint16_t port_ = http_terms::kDefaultPort;
    std::uint32_t redirects_ = 0;
    http_request request_;
    std::unique_ptr<http_response> response_;
    http_parse_state parse_state_;
    std::uint64_t body_position_ = 0;
    // Counts exchanges, so code after a callback can tell that the receiver started another.
    std::uint64_t exchange_ = 0;
    // Cleared by the destructor, so code after a callback can tell that the receiver deleted
    // this client.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Where a redirect's "Location" leads from the current host, port and request URI: an
// absolute "http://" URL as it stands, a path or a relative reference resolved against the
// current one. Empty for a location that cannot be followed.
std::string resolve_redirect_location(const std::string& location, const std::string& host,
                                      std::uint16_t port, const std::string& request_uri);

}  // namespace zu::win32::net
