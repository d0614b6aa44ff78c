// Test support: a scripted HTTP server on 127.0.0.1 with an ephemeral port. Each connection
// runs on a thread of its own; every request read from it (headers and a Content-Length body)
// is recorded and answered by the test's handler. Plain POSIX sockets: this is the peer, not
// the code under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zu_test {

class HttpTestServer {
  public:
    struct Reply {
        std::string bytes;         // sent as they stand
        std::uint64_t filler = 0;  // then this many more body bytes ('x' repeated)
        bool close = false;        // close the connection after sending
        bool hang = false;         // send nothing more and wait until the client goes
        // When set, called after the reply is sent; what it returns is sent unasked.
        std::function<std::string()> unasked = nullptr;
        // When set, `bytes` go out at about this many bytes a second, in twentieths.
        std::uint64_t bytesPerSecond = 0;
    };
    // A 200 with its length and a body of `size` filler bytes, sent at `bytesPerSecond`
    // (0: as fast as it goes).
    static Reply File(std::uint64_t size, std::uint64_t bytesPerSecond = 0) {
        Reply reply;
        reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
        reply.filler = size;
        reply.bytesPerSecond = bytesPerSecond;
        return reply;
    }
    // (request text, connection number from 0, request number from 0 over all connections)
    using Handler = std::function<Reply(const std::string&, int, int)>;

    explicit HttpTestServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (::pipe(wake_) != 0) {
            wake_[0] = wake_[1] = -1;
        }
        acceptor_ = std::thread([this] { Accept(); });
    }

    ~HttpTestServer() {
        stop_ = true;
        char byte = 0;
        ssize_t ignored = ::write(wake_[1], &byte, 1);
        (void)ignored;
        acceptor_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> guard(lock_);
            threads.swap(threads_);
        }
        for (auto& thread : threads) {
            thread.join();
        }
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    std::uint16_t port() const { return port_; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int connections() const { return connections_; }
    // Connections that ended (the client closed them, or the reply did).
    int ended() const { return ended_; }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

  private:
    // Waits until the descriptor can be read or the server stops; false when stopping.
    bool WaitReadable(int fd) {
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                continue;
            }
            if (stop_ || (fds[1].revents & POLLIN) != 0) {
                return false;
            }
            if (fds[0].revents != 0) {
                return true;
            }
        }
    }

    void Accept() {
        while (WaitReadable(listener_)) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            const int number = connections_++;
            std::lock_guard<std::mutex> guard(lock_);
            threads_.emplace_back([this, fd, number] {
                Serve(fd, number);
                ++ended_;
            });
        }
    }

    static bool SendAll(int fd, const char* data, std::size_t length) {
        while (length > 0) {
            const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            data += sent;
            length -= static_cast<std::size_t>(sent);
        }
        return true;
    }

    // Sends a twentieth of the rate at a time, each 50 ms after the one before; false when the
    // client went or the server stops.
    bool SendPaced(int fd, const std::string& bytes, std::uint64_t bytesPerSecond) {
        const auto slice =
            static_cast<std::size_t>(std::max<std::uint64_t>(1, bytesPerSecond / 20));
        auto next = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < bytes.size(); at += slice) {
            if (!SendAll(fd, bytes.data() + at, std::min(slice, bytes.size() - at))) {
                return false;
            }
            next += std::chrono::milliseconds(50);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                next - std::chrono::steady_clock::now());
            pollfd wake = {wake_[0], POLLIN, 0};
            if (left.count() > 0 && ::poll(&wake, 1, static_cast<int>(left.count())) > 0) {
                return false;  // stopping
            }
        }
        return true;
    }

    void Serve(int fd, int connection) {
        std::string input;
        char buffer[65536];
        bool open = true;
        while (open) {
            std::size_t end = input.find("\r\n\r\n");
            while (end == std::string::npos) {
                if (!WaitReadable(fd)) {
                    ::close(fd);
                    return;
                }
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    ::close(fd);
                    return;
                }
                input.append(buffer, static_cast<std::size_t>(got));
                end = input.find("\r\n\r\n");
            }
            std::size_t body = 0;
            const std::size_t length_at = input.find("Content-Length: ");
            if (length_at != std::string::npos && length_at < end) {
                body = std::stoul(input.substr(length_at + 16));
            }
            while (input.size() < end + 4 + body) {
                if (!WaitReadable(fd)) {
                    ::close(fd);
                    return;
                }
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    ::close(fd);
                    return;
                }
                input.append(buffer, static_cast<std::size_t>(got));
            }
            const std::string request = input.substr(0, end + 4 + body);
            input.erase(0, end + 4 + body);
            int index;
            {
                std::lock_guard<std::mutex> guard(lock_);
                index = static_cast<int>(requests_.size());
                requests_.push_back(request);
            }
            const Reply reply = handler_(request, connection, index);
            open = reply.bytesPerSecond != 0 ? SendPaced(fd, reply.bytes, reply.bytesPerSecond)
                                             : SendAll(fd, reply.bytes.data(), reply.bytes.size());
            if (open && reply.filler > 0) {
                const std::string block(1 << 20, 'x');
                for (std::uint64_t left = reply.filler; open && left > 0;) {
                    const std::size_t piece =
                        static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
                    open = SendAll(fd, block.data(), piece);
                    left -= piece;
                }
            }
            if (open && reply.unasked) {
                const std::string more = reply.unasked();
                open = SendAll(fd, more.data(), more.size());
            }
            if (reply.hang) {
                while (WaitReadable(fd) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
                }
                open = false;
            }
            if (reply.close) {
                open = false;
            }
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    Handler handler_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> ended_{0};
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace zu_test
