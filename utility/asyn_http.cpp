/*
 * Runs HTTP exchanges over an event-driven socket that calls back into this object, and hands
 * results to an asyn_http_event receiver. A request sends its text and arms a deadline; on_sent
 * and on_send_complete report sending, on_received feeds bytes to an incremental parser and
 * streams body pieces, and try_complete delivers the response once both the send and the parse
 * have finished, following up to kMaxRedirects redirects on the same or a new connection. Because
 * receiver callbacks may destroy or restart the client, the shared alive_ flag and the exchange_
 * counter are captured before each such call and checked after it.
 */
#include "utility/asyn_http.h"

#include <string_view>

#include "utility/detail/ascii.h"
#include "utility/error.h"

namespace zu::win32::net {

namespace {

using detail::equals_ignore_case;
using detail::starts_with_ignore_case;

// The port is left out of the Host value only when it is the default port.
std::string host_header_value(const std::string& host, std::uint16_t port) {
    return port == http_terms::kDefaultPort ? host : host + ":" + std::to_string(port);
}

bool is_redirect(std::uint32_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307;
}

}  // namespace

// Turns a Location value into an absolute URL this client can follow, or empty when it cannot. For
// request_uri "/x/y?q": "/z" gives the base plus "/z", "?p" gives the base plus "/x/y?p", and "z"
// gives the base plus "/x/z".
std::string resolve_redirect_location(const std::string& location, const std::string& host,
                                      std::uint16_t port, const std::string& request_uri) {
    if (location.empty()) {
        return std::string();
    }
    if (starts_with_ignore_case(location, http_terms::kUrlPrefix)) {
        return location;
    }
    if (location.rfind("//", 0) == 0) {
        return "http:" + location;
    }
    // Another scheme ("https://...") cannot be followed by this client.
    const std::size_t scheme_end = location.find("://");
    if (scheme_end != std::string::npos && location.find('/') > scheme_end) {
        return std::string();
    }
    const std::string base = http_terms::kUrlPrefix + host_header_value(host, port);
    if (location.front() == '/') {
        return base + location;
    }
    std::string path = request_uri.substr(0, request_uri.find('?'));
    if (path.empty() || path.front() != '/') {
        path = "/";
    }
    if (location.front() == '?') {
        return base + path + location;
    }
    return base + path.substr(0, path.rfind('/') + 1) + location;
}

asyn_http::asyn_http(asyn_http_event* receiver) : receiver_(receiver), socket_(this) {}

asyn_http::~asyn_http() {
    *alive_ = false;
}

bool asyn_http::request(std::uint32_t request_id, const http_request& request) {
    // One exchange at a time: a call while one is open is refused.
    if (requesting_) {
        return false;
    }
    redirects_ = 0;
    started_ = GetTickCount64();
    return send_request(request_id, request);
}

bool asyn_http::request(std::uint32_t request_id, const std::string& url) {
    return request(request_id, url, http_headers{});
}

bool asyn_http::request(std::uint32_t request_id, const std::string& url,
                        const http_headers& extra) {
    std::string host;
    std::uint16_t port = 0;
    if (!parse_url_host(url, host, port)) {
        return false;
    }
    http_request built;
    built.request_line.method = "GET";
    built.request_line.request_uri = get_url_path(url);
    built.request_line.version = http_terms::kHttp11;
    // Host goes first and the extra headers follow; send_request later reads the target back from
    // this Host header.
    built.headers.push_back({http_terms::kHost, host_header_value(host, port)});
    built.headers.insert(built.headers.end(), extra.begin(), extra.end());
    return request(request_id, built);
}

bool asyn_http::send_request(std::uint32_t request_id, const http_request& request) {
    const std::string host_value = find_header_value(request.headers, http_terms::kHost);
    const std::size_t colon = host_value.find(':');
    const std::string host = host_value.substr(0, colon);
    std::uint64_t port = http_terms::kDefaultPort;
    if (colon != std::string::npos) {
        const std::string port_text = host_value.substr(colon + 1);
        port = 0;
        for (char c : port_text) {
            // Digits only, checked after each one so a long number stops before overflowing:
            // "h:65535" passes, "h:65536" fails, and "h:" leaves port 0, which is refused below.
            if (c < '0' || c > '9' ||
                (port = port * 10 + static_cast<std::uint64_t>(c - '0')) > 0xFFFF) {
                return false;
            }
        }
    }
    if (host.empty() || port == 0) {
        return false;
    }
    // The open connection is kept only when the socket still has its window and the target is
    // unchanged; otherwise it is torn down and host_ and port_ stay cleared until the new open
    // succeeds.
    if (!socket_.has_window() || host != host_ || port != port_) {
        socket_.destroy();
        host_.clear();
        port_ = 0;
        if (!socket_.open(host, static_cast<std::uint16_t>(port))) {
            return false;
        }
        host_ = host;
        port_ = static_cast<std::uint16_t>(port);
    }
    // The exchange is set up before the hand-over: on a kept connection the socket writes at
    // once and reports the finished send from inside it.
    const std::string text = request_to_text(request);
    reset_exchange();
    request_ = request;
    request_id_ = request_id;
    requesting_ = true;
    // Lookup and connection count against the request's time-out too: the deadline runs from
    // the start of the request, across its redirects.
    socket_.set_timeout(kNoTimeout);
    arm_deadline();
    // send may run callbacks that destroy this object, so alive_ is copied first and members are
    // touched afterwards only while it still holds true.
    const std::shared_ptr<bool> alive = alive_;
    if (socket_.send(text.data(), text.size())) {
        return true;
    }
    if (*alive) {
        reset_exchange();
    }
    return false;
}

void asyn_http::reset_exchange() {
    // Bumping exchange_ tells any callback that captured the old value that its exchange has
    // ended.
    ++exchange_;
    requesting_ = false;
    request_sent_ = false;
    response_complete_ = false;
    request_ = http_request{};
    response_.reset();
    parse_state_ = http_parse_state{};
    body_position_ = 0;
    body_phase_ = false;
    body_progress_ = 0;
}

void asyn_http::arm_deadline() {
    if (recv_timeout_ == 0 || recv_timeout_ == kNoTimeout) {
        socket_.set_deadline(kNoTimeout);
        return;
    }
    // Example: a 5000 ms time-out with 1200 ms already spent on an earlier redirect leaves a 3800
    // ms deadline.
    const std::uint64_t elapsed = GetTickCount64() - started_;
    // A request already past its time-out still gets the shortest wait, so that it ends
    // through the socket's event and never inside the call that armed it.
    const std::uint64_t left = elapsed < recv_timeout_ ? recv_timeout_ - elapsed : 1;
    socket_.set_deadline(static_cast<std::uint32_t>(left));
}

void asyn_http::set_recv_timeout(std::uint32_t milliseconds) {
    recv_timeout_ = milliseconds;
    // Only the header phase uses this time-out; once the body is flowing the idle time-out governs
    // the deadline.
    if (requesting_ && !response_complete_ && !body_phase_) {
        arm_deadline();
    }
}

void asyn_http::set_body_idle_timeout(std::uint32_t milliseconds) {
    body_idle_timeout_ = milliseconds;
    if (requesting_ && !response_complete_ && body_phase_) {
        // A change while the body is flowing starts a fresh idle period at once.
        body_progress_ = 0;
        socket_.set_deadline(milliseconds);
    }
}

void asyn_http::close() {
    reset_exchange();
    socket_.set_timeout(kNoTimeout);
    socket_.set_deadline(kNoTimeout);
    socket_.destroy();
    host_.clear();
    port_ = 0;
}

void asyn_http::fail(std::uint32_t code) {
    // The receiver hears of the error after the client is closed, so it may start a new request
    // from inside on_error.
    const std::uint32_t id = request_id_;
    close();
    receiver_->on_error(id, code);
}

std::uint32_t asyn_http::on_connected(std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t) {
    return 0;
}

std::uint32_t asyn_http::on_sent(std::uint64_t sent, std::uint64_t total) {
    if (!requesting_) {
        return 0;
    }
    return receiver_->on_request_send_piece(request_id_, request_, sent, total);
}

std::uint32_t asyn_http::on_send_complete(std::uint64_t bytes_sent) {
    if (!requesting_) {
        return 0;
    }
    request_sent_ = true;
    const std::shared_ptr<bool> alive = alive_;
    const std::uint64_t exchange = exchange_;
    const std::uint32_t result =
        receiver_->on_request_send_piece(request_id_, request_, bytes_sent, bytes_sent);
    if (!*alive) {
        return error::http_owner_gone;
    }
    if (result != 0) {
        return result;
    }
    // The receiver may have closed or restarted the client while it ran, and the old exchange must
    // not complete then.
    if (!requesting_ || exchange != exchange_) {
        return error::http_owner_gone;
    }
    // The response may already be parsed when the send is reported, so completion is tried from
    // both sides.
    try_complete();
    return 0;
}

std::uint32_t asyn_http::on_received(const char* data, std::size_t length, std::size_t* consumed) {
    *consumed = 0;
    if (!requesting_) {
        // Nothing was asked on this kept connection: what arrives now would be read as the start
        // of the next response. The connection goes; the next request opens a new one.
        socket_.close();
        return 0;
    }
    // The parser keeps what it cannot use yet, so the socket may always drop the bytes.
    *consumed = length;
    if (!response_) {
        response_ = std::make_unique<http_response>();
    }
    std::string piece;
    const std::uint32_t code = parse_http_response(parse_state_, *response_, data, length, piece);
    if (!piece.empty()) {
        bool keep = true;
        // position is this piece's offset in the body, counted across every piece delivered so far
        // in the exchange.
        const std::uint64_t position = body_position_;
        body_position_ += piece.size();
        const std::shared_ptr<bool> alive = alive_;
        const std::uint64_t exchange = exchange_;
        const std::uint32_t result = receiver_->on_response_piece(
            request_id_, *response_, piece.data(), piece.size(), position, keep);
        if (!*alive) {
            return result != 0 ? result : error::http_owner_gone;
        }
        // A receiver that stopped here, or closed or restarted the client, owns what happens
        // next; the bytes are already in the parser, so they must not be offered again.
        if (result != 0 || !requesting_ || exchange != exchange_) {
            return 0;
        }
        // With keep false the receiver takes the piece itself and it is not added to the stored
        // body.
        if (keep) {
            response_->body += piece;
        }
    }
    if (code == error::http_need_more_data && parse_state_.headers_complete &&
        body_idle_timeout_ != 0 && body_idle_timeout_ != kNoTimeout) {
        // The headers are in: the body may take as long as it keeps coming, and each period of
        // the idle time-out must bring a few bytes at least, so a trickle counts as a stall.
        if (!body_phase_) {
            body_phase_ = true;
            body_progress_ = 0;
            socket_.set_deadline(body_idle_timeout_);
        } else if ((body_progress_ += length) >= kBodyProgressBytes) {
            body_progress_ = 0;
            socket_.set_deadline(body_idle_timeout_);
        }
    }
    if (code == error::success) {
        response_complete_ = true;
        socket_.set_timeout(kNoTimeout);
        socket_.set_deadline(kNoTimeout);
        try_complete();
    } else if (code != error::http_need_more_data) {
        fail(code);
    }
    return 0;
}

void asyn_http::try_complete() {
    if (!requesting_ || !request_sent_ || !response_complete_ || !response_) {
        return;
    }
    // The connection is kept only when both the request and the response say keep-alive in their
    // Connection headers.
    const bool keep_alive =
        equals_ignore_case(find_header_value(request_.headers, http_terms::kConnection),
                           http_terms::kKeepAlive) &&
        equals_ignore_case(find_header_value(response_->headers, http_terms::kConnection),
                           http_terms::kKeepAlive);
    if (!keep_alive) {
        socket_.close();
    }
    if (is_redirect(response_->status_line.status_code)) {
        follow_redirect();
        return;
    }
    redirects_ = 0;
    // The response is moved out before reset_exchange clears it, and the receiver is called last
    // so it may start the next request from on_response.
    const std::unique_ptr<http_response> response = std::move(response_);
    const std::uint32_t id = request_id_;
    reset_exchange();
    receiver_->on_response(id, *response);
}

void asyn_http::follow_redirect() {
    if (redirects_ >= kMaxRedirects) {
        fail(error::http_redirect_loop);
        return;
    }
    const std::string location =
        resolve_redirect_location(find_header_value(response_->headers, http_terms::kLocation),
                                  host_, port_, request_.request_line.request_uri);
    std::string host;
    std::uint16_t port = 0;
    if (location.empty() || !parse_url_host(location, host, port)) {
        fail(error::http_redirect_url_invalid);
        return;
    }
    ++redirects_;
    // A copy is needed: send_request resets request_ before storing its argument, which would
    // empty a reference to request_ itself.
    http_request next = request_;
    next.request_line.request_uri = get_url_path(location);
    // The new target travels in the Host header, which send_request parses to choose the
    // connection.
    set_header(next.headers, http_terms::kHost, host_header_value(host, port));
    if (!send_request(request_id_, next)) {
        fail(error::http_redirect_url_invalid);
    }
}

std::uint32_t asyn_http::on_error(std::uint32_t code) {
    if (requesting_) {
        fail(code);
    }
    return 0;
}

std::uint32_t asyn_http::on_closed() {
    if (!requesting_) {
        return 0;
    }
    const http_parse_state& state = parse_state_;
    // A close ends the response only for a body with neither a length nor chunked framing, once
    // the headers are in; any other close fails the request.
    if (!response_ || !state.headers_complete || state.chunked || state.done ||
        state.content_length != kNoContentLength) {
        fail(error::connection_closed_gracefully);
        return 0;
    }
    parse_state_.done = true;
    response_complete_ = true;
    try_complete();
    return 0;
}

}  // namespace zu::win32::net
