/*
 * Runs one non-blocking IPv4 TCP connection driven by window messages. Each asyn_tcp_socket owns a
 * hidden safe_tcp_window. WSAAsyncSelect, WSAAsyncGetHostByName and SetTimer post network, lookup
 * and timer events to that window, so these reach the receiver on the window's thread. open only
 * creates the window; the first send resolves the host if needed, connects and writes the buffer
 * in pieces. Received bytes are offered to the receiver, and any remainder it does not consume is
 * kept for the next read. The window outlives the socket until its last message returns, and the
 * shared alive_ flag lets loops notice that the receiver deleted the socket.
 */
#include "utility/asyn_tcp_socket.h"

#include <algorithm>
#include <cstring>

namespace zu::win32::net {

namespace {

constexpr wchar_t kWindowClass[] = L"zu_asyn_tcp_socket_window";
constexpr wchar_t kWindowTitle[] = L"asyn_tcp_socket";
// Two timers share the window: the idle timer that each receive restarts, and the deadline.
// kNoTimer marks one as unarmed, since SetTimer returns 0 only on failure.
constexpr UINT_PTR kTimerEvent = 1;
constexpr UINT_PTR kDeadlineEvent = 2;
constexpr UINT_PTR kNoTimer = ~UINT_PTR{0};
constexpr std::uint32_t kNoAddress = 0xFFFFFFFFu;
// Every WinSock event is selected, though on_socket_message acts only on connect, read, write and
// close.
constexpr long kAllEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

// Reuses a class that is already registered. It checks again after a failed registration, so a
// failure because the class now exists still counts as success.
bool register_window_class(WNDPROC procedure) {
    WNDCLASSEXW existing{};
    existing.cbSize = sizeof existing;
    if (GetClassInfoExW(nullptr, kWindowClass, &existing)) {
        return true;
    }
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = procedure;
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc) != 0 || GetClassInfoExW(nullptr, kWindowClass, &existing);
}

// The socket's own error, or a general one when the call left none behind.
std::uint32_t socket_error() {
    const int error = WSAGetLastError();
    return error != 0 ? static_cast<std::uint32_t>(error) : WSAENOTSOCK;
}

}  // namespace

// safe_tcp_window

safe_tcp_window::~safe_tcp_window() = default;

WNDPROC safe_tcp_window::GetWindowProc() {
    return &safe_tcp_window::window_proc;
}

// Passes this as the creation parameter so window_proc can bind the HWND to the object at
// WM_NCCREATE.
bool safe_tcp_window::create() {
    if (!register_window_class(GetWindowProc())) {
        return false;
    }
    HWND hwnd = CreateWindowExW(0, kWindowClass, kWindowTitle, WS_POPUP, CW_USEDEFAULT,
                                CW_USEDEFAULT, 0, 0, GetDesktopWindow(), nullptr, nullptr, this);
    return hwnd != nullptr;
}

LRESULT CALLBACK safe_tcp_window::window_proc(HWND hwnd, UINT message, WPARAM wparam,
                                              LPARAM lparam) {
    // The object pointer is stored in GWLP_USERDATA as soon as lpCreateParams is available.
    // Messages with no stored pointer go straight to DefWindowProcW.
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        auto* self = static_cast<safe_tcp_window*>(create->lpCreateParams);
        self->hwnd_ = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<safe_tcp_window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) {
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    // The object stays until the outermost message on it has returned, even when the socket's
    // receiver lets go of the window inside a callback.
    ++self->dispatch_depth_;
    LRESULT result = 0;
    if (!self->ProcessWindowMessage(hwnd, message, wparam, lparam, result)) {
        result = DefWindowProcW(hwnd, message, wparam, lparam);
    }
    // After WM_NCDESTROY the pointer is unlinked and OnFinalMessage waits for the outermost
    // dispatch to unwind. For example, DestroyWindow called from inside a socket callback runs at
    // depth 2, and deletion happens back at depth 0.
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        self->hwnd_ = nullptr;
        self->final_pending_ = true;
    }
    if (--self->dispatch_depth_ == 0 && self->final_pending_) {
        self->final_pending_ = false;
        self->OnFinalMessage(hwnd);
    }
    return result;
}

// Forwards socket messages while socket_ is set. After release clears it, late WinSock or timer
// posts are still swallowed with TRUE and do nothing.
BOOL safe_tcp_window::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                           LRESULT& result, DWORD map_id) {
    (void)hwnd;
    (void)map_id;
    result = 0;
    switch (message) {
        case kSocketMessage:
            if (socket_ != nullptr) {
                socket_->on_socket_message(wparam, lparam);
            }
            return TRUE;
        case kLookupMessage:
            if (socket_ != nullptr) {
                socket_->on_lookup_message(wparam, lparam);
            }
            return TRUE;
        case kDeferredErrorMessage:
            if (socket_ != nullptr) {
                socket_->on_deferred_error(wparam);
            }
            return TRUE;
        case WM_TIMER:
            if (socket_ != nullptr) {
                socket_->on_timer(wparam);
            }
            return TRUE;
        case WM_QUERYENDSESSION:
            result = socket_ != nullptr ? TRUE : FALSE;
            return TRUE;
        case WM_DESTROY:
            // Recorded so that release does not call DestroyWindow on a window already being
            // destroyed.
            destroy_message_seen_ = true;
            return FALSE;
        default:
            return FALSE;
    }
}

void safe_tcp_window::OnFinalMessage(HWND hwnd) {
    (void)hwnd;
    if (delete_on_final_message_) {
        delete this;
    }
}

// Detaches the socket and lets the window delete itself. With a live HWND it destroys the window,
// and deletion follows in OnFinalMessage. Without one, it deletes at once unless a message is
// still being dispatched or the final message is pending; in that case window_proc deletes it as
// the dispatch unwinds.
void safe_tcp_window::release() {
    socket_ = nullptr;
    if (hwnd_ != nullptr && IsWindow(hwnd_)) {
        delete_on_final_message_ = true;
        if (!destroy_message_seen_) {
            DestroyWindow(hwnd_);
        }
        return;
    }
    if (dispatch_depth_ > 0 || final_pending_) {
        delete_on_final_message_ = true;
        return;
    }
    delete this;
}

// asyn_tcp_socket

asyn_tcp_socket::asyn_tcp_socket(asyn_tcp_socket_event* receiver) : receiver_(receiver) {}

// Clearing the shared flag first lets receive_once and the FD_CLOSE loop, which hold their own
// copy of it, see after a callback that the receiver deleted this socket.
asyn_tcp_socket::~asyn_tcp_socket() {
    *alive_ = false;
    destroy();
}

// Only the window is created here; no socket or lookup exists until the first send.
bool asyn_tcp_socket::open(const std::string& host, std::uint16_t port) {
    if (window_ != nullptr || host.empty() || port == 0) {
        return false;
    }
    auto* window = new safe_tcp_window(this);
    if (!window->create()) {
        window->release();
        return false;
    }
    window_ = window;
    host_ = host;
    port_ = port;
    return true;
}

// One buffer at a time: the data is copied, and another send fails until send_buffered has written
// all of it and cleared send_buffer_. On a socket that is not yet connected, the FD_WRITE that
// follows the connection sends it.
bool asyn_tcp_socket::send(const void* data, std::size_t length) {
    if (window_ == nullptr || !send_buffer_.empty() || data == nullptr || length == 0) {
        return false;
    }
    send_buffer_.assign(static_cast<const char*>(data), length);
    sent_ = 0;
    connect();
    return true;
}

// Only an idle socket starts a connection; a resolving, connecting or failed socket waits for its
// pending message. A dotted IPv4 host connects at once. Any other name is resolved asynchronously
// into lookup_buffer_, which must live until kLookupMessage arrives.
void asyn_tcp_socket::connect() {
    if (state_ == state_connected) {
        send_buffered();
        return;
    }
    if (state_ != state_idle || window_ == nullptr) {
        return;
    }
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET || static_cast<int>(s) < 0) {
        // Errors found here are posted rather than reported, since connect runs inside send and
        // the receiver would otherwise hear of them before send returned true.
        fail_deferred(socket_error());
        return;
    }
    socket_ = s;
    // WSAAsyncSelect also makes the socket non-blocking, which is why the connect below can report
    // WSAEWOULDBLOCK.
    if (WSAAsyncSelect(socket_, window_->hwnd(), safe_tcp_window::kSocketMessage, kAllEvents) !=
        0) {
        fail_deferred(socket_error());
        return;
    }
    const in_addr_t numeric = inet_addr(host_.c_str());
    if (numeric != INADDR_NONE) {
        address_ = numeric;
        connect_to_address();
        return;
    }
    lookup_buffer_ = std::make_unique<char[]>(MAXGETHOSTSTRUCT);
    lookup_ = WSAAsyncGetHostByName(window_->hwnd(), safe_tcp_window::kLookupMessage, host_.c_str(),
                                    lookup_buffer_.get(), MAXGETHOSTSTRUCT);
    if (lookup_ == nullptr) {
        lookup_buffer_.reset();
        fail_deferred(socket_error());
        return;
    }
    state_ = state_resolving;
}

// Both an immediate success and WSAEWOULDBLOCK move to state_connecting; state_connected is
// entered only when FD_CONNECT arrives.
void asyn_tcp_socket::connect_to_address() {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port_);
    peer.sin_addr.s_addr = address_;
    if (::connect(socket_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        const int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK) {
            fail_deferred(error != 0 ? static_cast<std::uint32_t>(error) : WSAECONNREFUSED);
            return;
        }
    }
    state_ = state_connecting;
}

// Returns to state_idle but keeps the window, so a later send can connect again. The socket is
// deselected before closesocket so no further events are posted for it, and any pending send or
// unconsumed received bytes are discarded.
void asyn_tcp_socket::close() {
    if (lookup_ != nullptr) {
        WSACancelAsyncRequest(lookup_);
        lookup_ = nullptr;
    }
    lookup_buffer_.reset();
    if (socket_ != INVALID_SOCKET) {
        if (window_ != nullptr && window_->hwnd() != nullptr) {
            WSAAsyncSelect(socket_, window_->hwnd(), 0, 0);
        }
        closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }
    kill_timer();
    kill_deadline();
    send_buffer_.clear();
    sent_ = 0;
    receive_buffer_.clear();
    state_ = state_idle;
}

void asyn_tcp_socket::destroy() {
    if (window_ == nullptr) {
        return;
    }
    close();
    safe_tcp_window* window = window_;
    window_ = nullptr;
    window->release();
    host_.clear();
    port_ = 0;
    address_ = kNoAddress;
}

// Setting the idle time-out re-arms the timer at once; 0 or kNoTimeout disarms it.
void asyn_tcp_socket::set_timeout(std::uint32_t milliseconds) {
    timeout_ = milliseconds;
    arm_timer();
}

// Unlike the idle timer, the deadline is armed once and no traffic restarts it; close kills it.
void asyn_tcp_socket::set_deadline(std::uint32_t milliseconds) {
    kill_deadline();
    if (milliseconds == 0 || milliseconds == kNoTimeout || window_ == nullptr ||
        window_->hwnd() == nullptr) {
        return;
    }
    const UINT_PTR id = SetTimer(window_->hwnd(), kDeadlineEvent, milliseconds, nullptr);
    deadline_id_ = id != 0 ? id : kNoTimer;
}

void asyn_tcp_socket::kill_deadline() {
    if (deadline_id_ != kNoTimer) {
        if (window_ != nullptr && window_->hwnd() != nullptr) {
            KillTimer(window_->hwnd(), deadline_id_);
        }
        deadline_id_ = kNoTimer;
    }
}

void asyn_tcp_socket::kill_timer() {
    if (timer_id_ != kNoTimer) {
        if (window_ != nullptr && window_->hwnd() != nullptr) {
            KillTimer(window_->hwnd(), timer_id_);
        }
        timer_id_ = kNoTimer;
    }
}

void asyn_tcp_socket::arm_timer() {
    kill_timer();
    if (timeout_ == 0 || timeout_ == kNoTimeout || window_ == nullptr ||
        window_->hwnd() == nullptr) {
        return;
    }
    const UINT_PTR id = SetTimer(window_->hwnd(), kTimerEvent, timeout_, nullptr);
    timer_id_ = id != 0 ? id : kNoTimer;
}

// Marks the socket failed at once so other paths stop. on_deferred_error reports the error only
// while the socket is still failed, so a close in between cancels the report.
void asyn_tcp_socket::fail_deferred(std::uint32_t code) {
    state_ = state_failed;
    if (window_ != nullptr && window_->hwnd() != nullptr) {
        PostMessageW(window_->hwnd(), safe_tcp_window::kDeferredErrorMessage, code, 0);
    }
}

// close runs before the event, so inside on_error the receiver sees an idle socket it may send on
// again or delete.
void asyn_tcp_socket::fail_now(std::uint32_t code) {
    close();
    receiver_->on_error(code);
}

void asyn_tcp_socket::on_deferred_error(WPARAM wparam) {
    if (state_ != state_failed) {
        return;
    }
    fail_now(static_cast<std::uint32_t>(wparam));
}

// Either timer ends the connection with ERROR_OPERATION_ABORTED. A WM_TIMER for a timer already
// killed or replaced is ignored.
void asyn_tcp_socket::on_timer(WPARAM wparam) {
    const bool idle = timer_id_ != kNoTimer && wparam == timer_id_;
    const bool deadline = deadline_id_ != kNoTimer && wparam == deadline_id_;
    if (!idle && !deadline) {
        return;
    }
    fail_now(ERROR_OPERATION_ABORTED);
}

// Stale results are ignored: the handle must match the pending lookup, and close's cancel sets
// lookup_ to null. Only the first address returned is tried.
void asyn_tcp_socket::on_lookup_message(WPARAM wparam, LPARAM lparam) {
    if (state_ != state_resolving || reinterpret_cast<HANDLE>(wparam) != lookup_) {
        return;
    }
    lookup_ = nullptr;
    const WORD error = WSAGETASYNCERROR(lparam);
    if (error != 0) {
        fail_now(error);
        return;
    }
    const auto* entry = reinterpret_cast<const hostent*>(lookup_buffer_.get());
    if (entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
        fail_now(WSANO_DATA);
        return;
    }
    // h_addr_list entries are in network byte order, which is what sin_addr expects.
    std::memcpy(&address_, entry->h_addr_list[0], sizeof address_);
    lookup_buffer_.reset();
    connect_to_address();
}

// Events count only for the current socket and the state they belong to, so a late FD_READ after
// close is dropped. A WinSock error carried by an accepted event ends the connection.
void asyn_tcp_socket::on_socket_message(WPARAM wparam, LPARAM lparam) {
    if (socket_ == INVALID_SOCKET || static_cast<SOCKET>(wparam) != socket_) {
        return;
    }
    const WORD event = WSAGETSELECTEVENT(lparam);
    const WORD error = WSAGETSELECTERROR(lparam);
    const bool accepted =
        (event == FD_CONNECT && state_ == state_connecting) ||
        ((event == FD_READ || event == FD_WRITE || event == FD_CLOSE) && state_ == state_connected);
    if (!accepted) {
        return;
    }
    if (error != 0) {
        fail_now(error);
        return;
    }
    switch (event) {
        case FD_CONNECT: {
            sockaddr_in local{};
            sockaddr_in remote{};
            int length = sizeof local;
            getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
            length = sizeof remote;
            getpeername(socket_, reinterpret_cast<sockaddr*>(&remote), &length);
            state_ = state_connected;
            // The idle timer restarts here, so the wait for the first bytes is counted from the
            // connection.
            arm_timer();
            receiver_->on_connected(local.sin_addr.s_addr, ntohs(local.sin_port),
                                    remote.sin_addr.s_addr, ntohs(remote.sin_port));
            break;
        }
        case FD_WRITE:
            send_buffered();
            break;
        case FD_READ:
            receive_once();
            break;
        case FD_CLOSE: {
            // Deliver every byte still waiting before the receiver hears of the close.
            const std::shared_ptr<bool> alive = alive_;
            // Stops when a read would block, when the peer's end arrives, or when the receiver has
            // closed or deleted the socket.
            while (*alive && socket_ != INVALID_SOCKET && state_ == state_connected) {
                if (!receive_once()) {
                    break;
                }
            }
            break;
        }
        default:
            break;
    }
}

// Writes from sent_ onward in pieces of at most kSendPiece. For example, if 30000 of 50000 bytes
// go out before WSAEWOULDBLOCK, on_sent(30000, 50000) is reported and the next FD_WRITE resumes at
// byte 30000.
void asyn_tcp_socket::send_buffered() {
    const std::size_t total = send_buffer_.size();
    if (total == 0 || socket_ == INVALID_SOCKET) {
        return;
    }
    while (sent_ < total) {
        const std::size_t piece = std::min(kSendPiece, total - sent_);
        const int written = ::send(socket_, send_buffer_.data() + sent_, piece, 0);
        if (written == SOCKET_ERROR) {
            const int error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK) {
                receiver_->on_sent(sent_, total);
                return;
            }
            fail_now(error != 0 ? static_cast<std::uint32_t>(error) : WSAECONNRESET);
            return;
        }
        sent_ += static_cast<std::size_t>(written);
    }
    // The buffer is cleared before on_send_complete so the receiver can send the next one from
    // inside it.
    send_buffer_.clear();
    sent_ = 0;
    receiver_->on_send_complete(total);
}

// Returns true only while the connection can take another read, which the FD_CLOSE loop relies on.
// A zero-byte read is the peer's orderly close, so the socket is closed before on_closed is
// called.
bool asyn_tcp_socket::receive_once() {
    char buffer[kReceivePiece];
    const int received = ::recv(socket_, buffer, sizeof buffer, 0);
    if (received == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK) {
            fail_now(error != 0 ? static_cast<std::uint32_t>(error) : WSAECONNRESET);
        }
        return false;
    }
    if (received == 0) {
        close();
        receiver_->on_closed();
        return false;
    }
    // Every received piece restarts the idle timer, so it fires only after timeout_ passes with no
    // data at all.
    arm_timer();
    // With nothing left over from before, the bytes are offered straight from the stack and only
    // what the receiver leaves is kept.
    const bool direct = receive_buffer_.empty();
    if (!direct) {
        receive_buffer_.append(buffer, static_cast<std::size_t>(received));
    }
    const char* data = direct ? buffer : receive_buffer_.data();
    const std::size_t size = direct ? static_cast<std::size_t>(received) : receive_buffer_.size();
    std::size_t consumed = 0;
    const std::shared_ptr<bool> alive = alive_;
    const std::uint32_t result = receiver_->on_received(data, size, &consumed);
    if (!*alive) {
        return false;
    }
    if (socket_ == INVALID_SOCKET || state_ != state_connected) {
        return false;
    }
    // A non-zero result, or a consumed count larger than the bytes offered, counts as consuming
    // nothing, so every byte is kept.
    if (result != 0 || consumed > size) {
        consumed = 0;
    }
    // For example, 1000 bytes arrive with nothing buffered and the receiver consumes 600. The
    // other 400 are copied into receive_buffer_, and the next read appends its bytes to them and
    // offers the whole buffer.
    if (direct) {
        receive_buffer_.assign(buffer + consumed, size - consumed);
    } else if (result == 0 && consumed > 0) {
        receive_buffer_.erase(0, consumed);
    }
    return true;
}

}  // namespace zu::win32::net
