// A client TCP connection that never blocks and has no thread of its own: Windows Sockets
// notifications arrive as messages to a hidden window on the thread that opened the socket,
// and the owner hears everything through asyn_tcp_socket_event on that same thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/win32.h"

namespace zu::win32::net {

// Receiver of a socket's events; every call runs on the socket's thread. The receiver may
// close, re-use or delete the socket inside any of them.
class asyn_tcp_socket_event {
  public:
    virtual ~asyn_tcp_socket_event() = default;
    // Addresses are IPv4 numbers in network order, ports in host order.
    virtual std::uint32_t on_connected(std::uint32_t local_address, std::uint16_t local_port,
                                       std::uint32_t remote_address, std::uint16_t remote_port) = 0;
    virtual std::uint32_t on_send_complete(std::uint64_t bytes_sent) = 0;
    // Progress of a send that had to wait for the network.
    virtual std::uint32_t on_sent(std::uint64_t sent, std::uint64_t total) {
        (void)sent;
        (void)total;
        return 0;
    }
    // Returning 0 drops the first `consumed` bytes; the rest is offered again with more data.
    virtual std::uint32_t on_received(const char* data, std::size_t length,
                                      std::size_t* consumed) = 0;
    // The socket is already closed when this is called.
    virtual std::uint32_t on_error(std::uint32_t code) = 0;
    virtual std::uint32_t on_closed() = 0;
};

class asyn_tcp_socket;

// The hidden window that receives a socket's notifications. It lives from open to destroy of
// its socket; when released while a message is still being handled on it, it deletes itself
// after that message (on its final message).
class safe_tcp_window {
  public:
    static constexpr UINT kSocketMessage = WM_USER + 1;
    static constexpr UINT kLookupMessage = WM_USER + 2;
    static constexpr UINT kDeferredErrorMessage = WM_USER + 3;

    explicit safe_tcp_window(asyn_tcp_socket* socket) : socket_(socket) {}
    safe_tcp_window(const safe_tcp_window&) = delete;
    safe_tcp_window& operator=(const safe_tcp_window&) = delete;

    virtual BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                      LRESULT& result, DWORD map_id = 0);
    virtual ~safe_tcp_window();
    virtual WNDPROC GetWindowProc();
    virtual void OnFinalMessage(HWND hwnd);

    // Creates the hidden pop-up window; false when that fails.
    bool create();
    HWND hwnd() const { return hwnd_; }
    // Detaches the window from its socket and destroys it; the object deletes itself now or
    // after the message being handled on it.
    void release();

  private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

    asyn_tcp_socket* socket_;
    bool delete_on_final_message_ = false;
    bool destroy_message_seen_ = false;
    HWND hwnd_ = nullptr;
    int dispatch_depth_ = 0;
    bool final_pending_ = false;
};

// See the file comment. Runs entirely on the thread that called open.
class asyn_tcp_socket {
  public:
    enum state_t : std::uint32_t {
        state_idle = 0,
        state_resolving = 1,
        state_connecting = 2,
        state_connected = 3,
        state_failed = 4,
    };
    static constexpr std::uint32_t kNoTimeout = 0xFFFFFFFFu;
    static constexpr std::size_t kSendPiece = 8192;
    static constexpr std::size_t kReceivePiece = 40960;

    explicit asyn_tcp_socket(asyn_tcp_socket_event* receiver);
    virtual ~asyn_tcp_socket();
    asyn_tcp_socket(const asyn_tcp_socket&) = delete;
    asyn_tcp_socket& operator=(const asyn_tcp_socket&) = delete;

    // Creates the window and remembers the peer; nothing goes to the network yet.
    bool open(const std::string& host, std::uint16_t port);
    // Queues the bytes and connects (or sends at once when connected).
    bool send(const void* data, std::size_t length);
    void connect();
    // Closes the connection without telling the receiver; the window stays.
    void close();
    // Closes and lets go of the window and the peer.
    void destroy();
    // Idle time-out in milliseconds (kNoTimeout or 0: none); re-armed at once.
    void set_timeout(std::uint32_t milliseconds);
    // Overall time-out in milliseconds from now (kNoTimeout or 0: none), whatever arrives
    // meanwhile: when it passes, the socket fails with 995 as for the idle time-out. Closing
    // the socket removes it.
    void set_deadline(std::uint32_t milliseconds);

    state_t state() const { return state_; }
    bool is_open() const { return socket_ != INVALID_SOCKET; }
    bool has_window() const { return window_ != nullptr; }

  private:
    friend class safe_tcp_window;

    void on_socket_message(WPARAM wparam, LPARAM lparam);
    void on_lookup_message(WPARAM wparam, LPARAM lparam);
    void on_deferred_error(WPARAM wparam);
    void on_timer(WPARAM wparam);

    void connect_to_address();
    void send_buffered();
    // One receive; false when nothing more can be read now (or the socket went away).
    bool receive_once();
    void fail_deferred(std::uint32_t code);
    void fail_now(std::uint32_t code);
    void arm_timer();
    void kill_timer();
    void kill_deadline();

    state_t state_ = state_idle;
    asyn_tcp_socket_event* receiver_;
    safe_tcp_window* window_ = nullptr;
    SOCKET socket_ = INVALID_SOCKET;
    std::string send_buffer_;
    std::size_t sent_ = 0;
    std::string receive_buffer_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::uint32_t address_ = 0xFFFFFFFFu;
    std::unique_ptr<char[]> lookup_buffer_;
    HANDLE lookup_ = nullptr;
    std::uint32_t timeout_ = kNoTimeout;
    UINT_PTR timer_id_ = ~UINT_PTR{0};
    UINT_PTR deadline_id_ = ~UINT_PTR{0};
    // Cleared by the destructor, so code after a callback can tell that the receiver deleted
    // this socket.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zu::win32::net
