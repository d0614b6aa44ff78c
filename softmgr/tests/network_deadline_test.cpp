// Every network request ends on its own against servers that hold it: silent ones, ones that
// trickle their answer, a port whose accept queue is full and a name whose lookup never
// finishes. Each road is asked at once against the same server and must end with its failure
// (or, where it stops at the headers, its answer).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/hanging_lookup.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"
#include "platform/wininet.h"
#include "softmgr/config_file_downloader.h"
#include "utility/asyn_http.h"
#include "utility/asyn_http_file.h"

using namespace std::chrono_literals;
namespace net = zu::win32::net;

namespace {

// Every client in the test uses this time-out. SetUp also writes half of it, 500 ms, into the
// ConnectTimeout and ReceiveTimeout registry values.
constexpr std::uint32_t kTimeoutMs = 1000;
// Each asyn_http and asyn_http_file request that ends without its answer must report this code
// through on_error or on_file_error.
constexpr std::uint32_t kOperationAborted = 995;

// What a server does on each connection: sends `first`, then `repeat` every 100 ms (`repeats`
// times, or until the client goes when -1), then nothing until the client goes.
struct Behaviour {
    std::string first;
    std::string repeat;
    // A value of 0 sends only `first` and then idles. A value of -1 keeps sending `repeat` every
    // 100 ms until the client closes.
    int repeats = 0;
};

// A loopback server answering every connection with one behaviour, each on its own thread.
class HoldingServer {
  public:
    // The port stays 0 in the zeroed address, so bind takes any free loopback port. getsockname
    // then reads back which port it was.
    explicit HoldingServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The acceptor starts only after port_ is set, so port() is final as soon as the
        // constructor returns.
        acceptor_ = std::thread([this] { Accept(); });
    }
    // The order matters. stop_ makes every ClientStays return within one 20 ms poll. shutdown
    // makes accept fail so Accept returns. Joining the acceptor first means no thread can be added
    // to threads_ while they are joined.
    ~HoldingServer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& thread : threads_) {
            thread.join();
        }
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

  private:
    // Each accepted connection gets its own thread, which serves it and then closes its
    // descriptor. The loop ends when accept fails after the destructor's shutdown.
    void Accept() {
        for (;;) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            // The lock guards threads_, which the destructor walks under the same mutex.
            std::lock_guard<std::mutex> guard(lock_);
            threads_.emplace_back([this, fd] {
                Serve(fd);
                ::close(fd);
            });
        }
    }
    // Waits up to `ms` for the client; false once it went (or the server stops).
    bool ClientStays(int fd, int ms) {
        // Whatever the client sends, such as its request, is read and thrown away. Receiving data
        // counts as the client staying.
        char buffer[4096];
        // The wait is cut into 20 ms polls so stop_ is noticed quickly. For example, ms = 100
        // gives at most five polls.
        for (int waited = 0; waited < ms && !stop_; waited += 20) {
            pollfd p = {fd, POLLIN, 0};
            // The socket is readable but recv returns 0 or fails. That is a close or a reset, so
            // the client is gone.
            if (::poll(&p, 1, 20) > 0 && ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
                return false;
            }
        }
        return !stop_;
    }
    // The 50 ms wait before `first` gives a client that failed at once the chance to leave before
    // anything is sent.
    void Serve(int fd) {
        if (!ClientStays(fd, 50)) {
            return;
        }
        ::send(fd, behaviour_.first.data(), behaviour_.first.size(), MSG_NOSIGNAL);
        // With repeats below zero this loop only ends when ClientStays sees the client go or the
        // server stop.
        for (int sent = 0; behaviour_.repeats < 0 || sent < behaviour_.repeats; ++sent) {
            if (!ClientStays(fd, 100)) {
                return;
            }
            ::send(fd, behaviour_.repeat.data(), behaviour_.repeat.size(), MSG_NOSIGNAL);
        }
        // After sending everything the connection is held open, silent, until the client closes
        // it.
        while (ClientStays(fd, 100)) {
        }
    }

    Behaviour behaviour_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // stop_ is atomic because it is written by the destructor and read by every serving thread.
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> threads_;
};

// A loopback port whose accept queue is full: a connection to it is never made.
class FullAcceptQueue {
  public:
    // The listener has a backlog of 0 and is never accepted from. Non-blocking connects are made
    // one after another. A connect that becomes writable within 300 ms was queued. The first one
    // still unwritable after 300 ms shows the queue is full. After 16 tries without that, full_
    // stays false and the row reports a failure.
    FullAcceptQueue() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        for (int i = 0; i < 16 && !full_; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            // Every client socket is kept open until destruction so the queue stays full while the
            // test runs.
            clients_.push_back(fd);
            pollfd p = {fd, POLLOUT, 0};
            full_ = ::poll(&p, 1, 300) == 0;
        }
    }
    ~FullAcceptQueue() {
        for (int fd : clients_) {
            ::close(fd);
        }
        ::close(listener_);
    }
    bool full() const { return full_; }
    std::uint16_t port() const { return port_; }

  private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    bool full_ = false;
    std::vector<int> clients_;
};

// on_response leaves error at 0, so only a failure report makes error non-zero.
struct HttpEnd : net::asyn_http_event {
    bool ended = false;
    std::uint32_t error = 0;
    std::uint32_t on_response(std::uint32_t, net::http_response&) override {
        ended = true;
        return 0;
    }
    std::uint32_t on_error(std::uint32_t, std::uint32_t code) override {
        ended = true;
        error = code;
        return 0;
    }
};

struct FileEnd : net::asyn_http_file_event {
    bool ended = false;
    std::uint32_t error = 0;
    std::uint32_t on_file_ready(std::uint32_t, const std::string&, const std::wstring&,
                                std::uint32_t) override {
        ended = true;
        return 0;
    }
    std::uint32_t on_file_error(std::uint32_t, const std::string&, std::uint32_t code) override {
        ended = true;
        error = code;
        return 0;
    }
};

// Download is given a pointer to this object as its context. ok starts TRUE, so it reads FALSE
// only after the callback has reported a failure.
struct ConfigEnd {
    bool told = false;
    BOOL ok = TRUE;
    static void Done(BOOL ok, void* context) {
        auto* self = static_cast<ConfigEnd*>(context);
        self->told = true;
        self->ok = ok;
    }
};

class NetworkDeadline : public ::testing::Test {
  protected:
    // Writing the timeouts under Internet Settings gives the WinINet calls in the opener thread a
    // 500 ms connect and receive limit. C:\dl is the directory every download writes into.
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        HKEY key = nullptr;
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_CURRENT_USER,
                            L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                            nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        const DWORD half = kTimeoutMs / 2;
        for (const wchar_t* name : {L"ConnectTimeout", L"ReceiveTimeout"}) {
            RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&half),
                           sizeof half);
        }
        RegCloseKey(key);
        CreateDirectoryW(L"C:\\dl", nullptr);
    }
    void TearDown() override { WSACleanup(); }

    platform::testing::ScopedMachine machine_;
    platform::testing::ScopedHangingLookups lookups_;
};

TEST_F(NetworkDeadline, EveryRoadEndsAgainstServersThatHoldIt) {
    // Only `first` and then single bytes are sent after this header, so the promised 100000 bytes
    // never arrive.
    const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Row {
        const char* name;
        Behaviour behaviour;
        bool fullQueue = false;
        bool hangingLookup = false;
        // The headers arrive: the WinINet request, which stops there, answers.
        bool headersArrive = false;
    };
    const Row rows[] = {
        {"silent", {"", "", 0}},
        {"trickled status line", {"", "H", -1}},
        {"trickled header", {"HTTP/1.1 200 OK\r\n", "X-Slow: 1\r\n", -1}},
        {"trickled body", {sized + "b", "b", -1}, false, false, true},
        {"trickled chunks", {chunked, "1\r\nb\r\n", -1}, false, false, true},
        {"100-Continue, then silent", {"HTTP/1.1 100 Continue\r\n\r\n", "", 0}},
        {"full accept queue", {}, true},
        {"name lookup that never finishes", {}, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new server and queue are built for each row, so no connection from an earlier row is
        // still being held.
        HoldingServer server(row.behaviour);
        FullAcceptQueue queue;
        std::string host = "127.0.0.1:" + std::to_string(server.port());
        if (row.fullQueue) {
            if (!queue.full()) {
                ADD_FAILURE() << "the accept queue could not be filled";
                continue;
            }
            host = "127.0.0.1:" + std::to_string(queue.port());
        } else if (row.hangingLookup) {
            // The host name carries kHangingSuffix, which lookups_ holds unresolved. The port
            // still names the live server.
            host = std::string("server") + platform::testing::kHangingSuffix + ":" +
                   std::to_string(server.port());
        }
        const std::string url = "http://" + host + "/file.bin";

        HttpEnd http;
        net::asyn_http client(&http);
        client.set_recv_timeout(kTimeoutMs);
        // All four clients are started before any waiting, so they run against the server at the
        // same time.
        ASSERT_TRUE(client.request(1, url));

        FileEnd file;
        net::asyn_http_file download(&file);
        download.set_timeouts(kTimeoutMs, kTimeoutMs);
        const std::wstring path = L"C:\\dl\\file.bin";
        ASSERT_TRUE(download.request_file(2, url, {}, path));

        ConfigEnd config;
        CConfigFileDownloader downloader;
        downloader.SetTimeouts(kTimeoutMs, kTimeoutMs);
        const std::wstring wideUrl(url.begin(), url.end());
        const std::wstring configPath = path + L".config";
        ASSERT_TRUE(
            downloader.Download(wideUrl.c_str(), configPath.c_str(), &ConfigEnd::Done, &config));

        // InternetOpenUrlA blocks until it ends, so it runs on its own thread. opened is set last,
        // after answer and openError are written.
        std::atomic<bool> opened{false};
        HINTERNET answer = nullptr;
        DWORD openError = 0;
        std::thread opener([&] {
            HINTERNET session =
                InternetOpenA("test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
            answer = InternetOpenUrlA(session, url.c_str(), nullptr, 0, INTERNET_FLAG_RELOAD, 0);
            // The error is read right after the call, before InternetCloseHandle can change it.
            openError = GetLastError();
            if (answer != nullptr) {
                InternetCloseHandle(answer);
            }
            InternetCloseHandle(session);
            opened = true;
        });

        // The 30 s bound is far above the 1 s time-outs. If it is reached, some client ignored its
        // deadline.
        const bool ended = platform::testing::PumpUntil(
            [&] { return http.ended && file.ended && config.told && opened; }, 30s);
        // Every road ended while a hanging lookup was still waiting: none waited for it.
        if (row.hangingLookup) {
            EXPECT_GT(platform::testing::HangingLookups(), 0);
        }
        // The held lookups are released before the join. An opener still stuck in a lookup can
        // then return, and join cannot wait forever.
        platform::testing::ReleaseHangingLookups();
        opener.join();
        ASSERT_TRUE(ended) << "asyn_http " << http.ended << ", asyn_http_file " << file.ended
                           << ", config download " << config.told << ", URL open " << opened;
        // Even in the rows where headers arrive, the body never completes, so both asynchronous
        // clients still report the abort code.
        EXPECT_EQ(http.error, kOperationAborted);
        EXPECT_EQ(file.error, kOperationAborted);
        EXPECT_FALSE(config.ok);
        EXPECT_EQ(downloader.RunningCount(), 0u);
        // InternetOpenUrlA returns once the headers are in, so a handle is expected exactly in the
        // rows that send them.
        if (row.headersArrive) {
            EXPECT_NE(answer, nullptr);
        } else {
            EXPECT_EQ(answer, nullptr);
            EXPECT_NE(openError, 0u);
        }
    }
}

// The body of a download may take longer than the time-out of its headers as long as it keeps
// coming; a body that stops, or trickles, for the idle time-out ends the download.
TEST_F(NetworkDeadline, DownloadBodyRunsWhileItKeepsComing) {
    struct Case {
        const char* name;
        std::size_t piece;  // sent every 100 ms
        int repeats;
        bool done;
    } cases[] = {
        {"keeps coming", 200, 30, true},
        {"stalls", 200, 3, false},
        {"trickles", 10, 30, false},
    };
    // Each case downloads to its own path, body1 to body3.
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 3 s of pieces, against 0.5 s for the headers and 2 s for each 1 KiB of the body.
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.piece * 30) + "\r\n\r\n";
        HoldingServer server({head, std::string(c.piece, 'b'), c.repeats});
        FileEnd file;
        net::asyn_http_file download(&file);
        // 2 s for each KiB is about 512 bytes a second. "keeps coming" sends 2000 bytes a second,
        // but "trickles" sends only 100, so it falls below the rate and is ended.
        download.set_timeouts(500, 2000);
        const std::wstring path = L"C:\\dl\\body" + std::to_wstring(++number);
        ASSERT_TRUE(download.request_file(
            3, "http://127.0.0.1:" + std::to_string(server.port()) + "/body", {}, path));
        ASSERT_TRUE(platform::testing::PumpUntil([&] { return file.ended; }, 30s));
        // A finished download reports no error. Any case that fails to finish must end with the
        // abort code.
        if (c.done) {
            EXPECT_EQ(file.error, 0u);
        } else {
            EXPECT_EQ(file.error, kOperationAborted);
        }
    }
}

}  // namespace
