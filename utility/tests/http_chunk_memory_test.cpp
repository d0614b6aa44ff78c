// What a chunked answer costs the HTTP client in memory: the bytes it keeps and a bounded
// amount besides, however the server cuts the body into chunks. Counts the bytes the test's
// own thread holds through a replaced operator new, so it runs as a program of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "utility/asyn_http.h"
#include "utility/asyn_http_file.h"
#include "utility/tests/support/http_test_server.h"

namespace {

// Live bytes and their peak, counted only on the thread that turned counting on.
thread_local bool t_counting = false;
thread_local std::int64_t t_live = 0;
thread_local std::int64_t t_peak = 0;

constexpr std::size_t kHeader = alignof(std::max_align_t);

void* Allocate(std::size_t size) {
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *reinterpret_cast<std::size_t*>(block) = size;
    if (t_counting) {
        t_live += static_cast<std::int64_t>(size);
        t_peak = std::max(t_peak, t_live);
    }
    return block + kHeader;
}

void Free(void* pointer) {
    if (pointer == nullptr) {
        return;
    }
    auto* block = static_cast<unsigned char*>(pointer) - kHeader;
    if (t_counting) {
        t_live -= static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(block));
    }
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void operator delete(void* pointer) noexcept {
    Free(pointer);
}
void operator delete[](void* pointer) noexcept {
    Free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    Free(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    Free(pointer);
}

using namespace std::chrono_literals;
using platform::testing::PumpUntil;
using zu_test::HttpTestServer;
namespace net = zu::win32::net;

namespace {

// The peak of the bytes held on this thread between Start and Stop, above what was held at Start.
struct PeakCounter {
    void Start() {
        t_live = 0;
        t_peak = 0;
        t_counting = true;
    }
    std::int64_t Stop() {
        t_counting = false;
        return t_peak;
    }
};

class Request : public net::asyn_http_event {
  public:
    bool done = false;
    std::uint32_t error = 0;
    std::size_t body = 0;
    std::uint32_t on_response(std::uint32_t, net::http_response& response) override {
        done = true;
        body = response.body.size();
        return 0;
    }
    std::uint32_t on_error(std::uint32_t, std::uint32_t code) override {
        done = true;
        error = code;
        return 0;
    }
};

class Download : public net::asyn_http_file_event {
  public:
    bool done = false;
    std::uint32_t outcome = 99;
    std::uint32_t error = 0;
    std::uint32_t on_file_ready(std::uint32_t, const std::string&, const std::wstring&,
                                std::uint32_t o) override {
        done = true;
        outcome = o;
        return 0;
    }
    std::uint32_t on_file_error(std::uint32_t, const std::string&, std::uint32_t code) override {
        done = true;
        error = code;
        return 0;
    }
};

// A chunked answer of `size` body bytes in chunks of `chunk`, each size line carrying `extension`.
std::string Chunked(std::size_t size, std::size_t chunk, const std::string& extension) {
    std::string bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    char line[32];
    for (std::size_t sent = 0; sent < size; sent += chunk) {
        const std::size_t length = std::min(chunk, size - sent);
        std::snprintf(line, sizeof line, "%zx", length);
        bytes += line + extension + "\r\n" + std::string(length, 'x') + "\r\n";
    }
    return bytes + "0\r\nX-Sum: 1\r\n\r\n";
}

class HttpChunkMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        // What the first exchange on a machine sets up once (its window system's endpoint, say)
        // is not an answer's cost.
        HttpTestServer server([](const std::string&, int, int) {
            HttpTestServer::Reply reply;
            reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx";
            return reply;
        });
        Request receiver;
        net::asyn_http http(&receiver);
        ASSERT_TRUE(http.request(1, server.Url("/warm")));
        ASSERT_TRUE(PumpUntil([&] { return receiver.done; }, 60s));
    }
    void TearDown() override { WSACleanup(); }

    platform::testing::ScopedMachine machine_;
};

// Whatever the chunk count, a request holds its body and a bounded amount more; a download,
// which keeps nothing, holds the bounded amount only.
TEST_F(HttpChunkMemoryTest, ChunkCountCostsNothingBeyondTheKeptBytes) {
    constexpr std::size_t kBody = 256 * 1024;
    constexpr std::int64_t kSlack = 512 * 1024;
    struct Shape {
        const char* name;
        std::size_t chunk;
        std::string extension;
    };
    const Shape shapes[] = {
        {"one-byte chunks", 1, ""},
        {"one-byte chunks with extensions", 1, ";a=1;b;c=\"q\""},
        {"16 KiB chunks", 16 * 1024, ""},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string answer = Chunked(kBody, shape.chunk, shape.extension);
        HttpTestServer server([&](const std::string&, int, int) {
            HttpTestServer::Reply reply;
            reply.bytes = answer;
            reply.close = true;
            return reply;
        });
        {
            SCOPED_TRACE("plain request, body kept");
            Request receiver;
            PeakCounter counter;
            counter.Start();
            {
                net::asyn_http http(&receiver);
                ASSERT_TRUE(http.request(1, server.Url("/r")));
                ASSERT_TRUE(PumpUntil([&] { return receiver.done; }, 60s));
            }
            const std::int64_t peak = counter.Stop();
            EXPECT_EQ(receiver.error, 0u);
            EXPECT_EQ(receiver.body, kBody);
            EXPECT_LE(peak, static_cast<std::int64_t>(2 * kBody) + kSlack);
        }
        {
            SCOPED_TRACE("file download, nothing kept");
            Download receiver;
            PeakCounter counter;
            counter.Start();
            {
                net::asyn_http_file file(&receiver);
                ASSERT_TRUE(file.request_file(2, server.Url("/f"), {}, L"C:\\chunked.bin"));
                ASSERT_TRUE(PumpUntil([&] { return receiver.done; }, 60s));
            }
            const std::int64_t peak = counter.Stop();
            EXPECT_EQ(receiver.error, 0u);
            EXPECT_EQ(receiver.outcome, 0u);
            EXPECT_EQ(std::filesystem::file_size(machine_.DriveC() + "/chunked.bin"), kBody);
            EXPECT_LE(peak, kSlack);
        }
    }
}

// A download keeps nothing of an answer it does not save, however the body comes: an error's or
// a redirect's body costs no memory beyond the bounded amount.
TEST_F(HttpChunkMemoryTest, ADownloadKeepsNoBodyOfAnAnswerItDoesNotSave) {
    constexpr std::size_t kBody = 1 << 20;
    constexpr std::int64_t kSlack = 512 * 1024;
    const std::string body(kBody, 'e');
    const struct {
        const char* name;
        std::string bytes;
        std::uint32_t error;
    } answers[] = {
        {"404 with a length",
         "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + body,
         404},
        {"500 until close", "HTTP/1.1 500 Internal Server Error\r\n\r\n" + body, 500},
        {"206 in one-byte chunks", Chunked(kBody, 1, "").replace(9, 6, "206 Partial Content"), 206},
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.name);
        HttpTestServer server([&](const std::string&, int, int) {
            HttpTestServer::Reply reply;
            reply.bytes = answer.bytes;
            reply.close = true;
            return reply;
        });
        Download receiver;
        PeakCounter counter;
        counter.Start();
        {
            net::asyn_http_file file(&receiver);
            ASSERT_TRUE(file.request_file(3, server.Url("/e"), {}, L"C:\\error.bin"));
            ASSERT_TRUE(PumpUntil([&] { return receiver.done; }, 60s));
        }
        const std::int64_t peak = counter.Stop();
        EXPECT_EQ(receiver.error, answer.error);
        EXPECT_LE(peak, kSlack);
    }
}

}  // namespace
