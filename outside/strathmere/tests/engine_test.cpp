// The download engine loaded by name as the download manager loads it, against loopback
// HTTP, HTTPS and FTP servers the tests start.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <utime.h>

#include "outside/strathmere/tests/support/child_server.h"
#include "outside/strathmere/tests/support/engine_library.h"
#include "platform/testing/hanging_lookup.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "utility/tests/support/http_test_server.h"

namespace {

using namespace std::chrono_literals;
using strathmere::TaskInfo;
using strathmere_test::EngineApi;
using zu_test::HttpTestServer;

constexpr char kFolder[] = "C:\\downloads";

// Bytes whose every offset is told apart, so a resume at a wrong offset shows.
std::string Pattern(std::uint64_t from, std::uint64_t count) {
    std::string out(count, '\0');
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = from + i;
        out[i] = static_cast<char>(((at * 2654435761u) >> 13) ^ (at >> 9));
    }
    return out;
}

std::string Header(const std::string& request, const std::string& name) {
    const std::size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return {};
    const std::size_t start = at + name.size() + 4;
    return request.substr(start, request.find("\r\n", start) - start);
}

// Serves a patterned file of `size` bytes honouring "Range: bytes=N-" (206, Content-Range, 416)
// unless told to ignore it.
HttpTestServer::Reply Serve(const std::string& request, std::uint64_t size,
                            bool ignore_range = false) {
    const std::string range = Header(request, "Range");
    std::uint64_t from = 0;
    if (!ignore_range && range.rfind("bytes=", 0) == 0) {
        from = std::stoull(range.substr(6));
        if (from >= size) {
            return {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                    std::to_string(size) + "\r\nContent-Length: 0\r\n\r\n"};
        }
        return {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                "-" + std::to_string(size - 1) + "/" + std::to_string(size) +
                "\r\nContent-Length: " + std::to_string(size - from) + "\r\nETag: \"v1\"\r\n\r\n" +
                Pattern(from, size - from)};
    }
    return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
            "\r\nAccept-Ranges: bytes\r\nETag: \"v1\"\r\n\r\n" + Pattern(0, size)};
}

// One version of a served file: its bytes and its validator.
struct Version {
    std::string etag;
    std::string body;
};

std::string Gzip(const std::string& data) {
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, data.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The bytes of a zlib-wrapped deflate stream.
std::string Deflate(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 6);
    out.resize(size);
    return out;
}

// A 200 whose body is `wire`, told honestly by its length, in the given coding.
HttpTestServer::Reply Coded(const Version& v, const std::string& coding, const std::string& wire) {
    return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(wire.size()) +
            "\r\nETag: " + v.etag + "\r\nContent-Encoding: " + coding + "\r\n\r\n" + wire};
}

// A whole answer of a version, its body given as it goes on the wire.
HttpTestServer::Reply Whole(const Version& v, const std::string& coding = {}) {
    const std::string body = coding == "gzip" ? Gzip(v.body) : v.body;
    return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nAccept-Ranges: bytes\r\nETag: " + v.etag +
            (coding.empty() ? "" : "\r\nContent-Encoding: " + coding) + "\r\n\r\n" + body};
}

// A 206 of the version's bytes [from, to) that tells `total` as the file's size.
HttpTestServer::Reply Part(const Version& v, std::uint64_t from, std::uint64_t to,
                           std::uint64_t total, bool gzip = false) {
    const std::string bytes = v.body.substr(from, to - from);
    const std::string body = gzip ? Gzip(bytes) : bytes;
    return {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
            std::to_string(to - 1) + "/" + std::to_string(total) +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nETag: " + v.etag +
            (gzip ? "\r\nContent-Encoding: gzip" : "") + "\r\n\r\n" + body};
}

// An answer of the given head whose body is sent as it stands and told by its length.
HttpTestServer::Reply Raw(const std::string& head, const std::string& body) {
    return {head + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

// `data` in chunks of 8 KiB, ended properly.
std::string Chunked(const std::string& data) {
    std::string out;
    for (std::size_t at = 0; at < data.size(); at += 8192) {
        const std::string piece = data.substr(at, 8192);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Answers a version as a well-behaved server does: the rest from a "Range: bytes=N-".
HttpTestServer::Reply Honour(const std::string& request, const Version& v) {
    const std::string range = Header(request, "Range");
    if (range.rfind("bytes=", 0) != 0)
        return Whole(v);
    const std::uint64_t from = std::stoull(range.substr(6));
    return Part(v, from, v.body.size(), v.body.size());
}

std::string Ascii(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text)
        out += static_cast<char>(c);  // the paths here are ASCII
    return out;
}

std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(api_.ok);
        ASSERT_EQ(api_.init(nullptr), 0);
    }
    void TearDown() override {
        if (api_.ok)
            api_.uninit();
    }

    std::string Downloads() const { return machine_.DriveC() + "/downloads"; }
    static std::string TempFolder() {
        wchar_t folder[MAX_PATH + 1] = {};
        const DWORD length = GetTempPathW(MAX_PATH, folder);
        std::string host;
        platform::ToHostPath(std::wstring(folder, length).c_str(), host);
        return host;
    }

    std::int32_t Create(const std::string& url, const std::string& name, bool continued = false,
                        const std::string& ref = {}) {
        std::int32_t id = strathmere::kNoTask;
        const auto create = continued ? api_.create_continued_task : api_.create_new_task;
        const std::int32_t result =
            create(url.c_str(), url.size(), ref.c_str(), ref.size(), nullptr, 0, kFolder,
                   sizeof kFolder - 1, name.c_str(), name.size(), &id);
        return result == 0 ? id : -result;
    }

    // The packed record's fields, copied out so they can be compared.
    struct Progress {
        std::int32_t state;
        std::uint64_t file_size, bytes_received, bytes_downloaded;
        std::uint32_t file_created, cid_valid;
        std::string name;
    };
    Progress Info(std::int32_t id) {
        TaskInfo info{};
        EXPECT_EQ(api_.query_task_info(id, &info), 0);
        return {info.state,
                info.file_size,
                info.bytes_received,
                info.bytes_downloaded,
                info.file_created,
                info.cid_valid,
                std::string(info.file_name, std::min<std::uint32_t>(info.file_name_length, 1024))};
    }

    // Pumps until the task's state is one of `states`.
    bool WaitFor(std::int32_t id, std::set<std::int32_t> states,
                 std::chrono::milliseconds timeout = 30s) {
        return platform::testing::PumpUntil([&] { return states.count(Info(id).state) > 0; },
                                            timeout);
    }

    bool WaitDownloaded(std::int32_t id, std::uint64_t bytes) {
        return platform::testing::PumpUntil([&] { return Info(id).bytes_downloaded >= bytes; },
                                            30s);
    }

    platform::testing::ScopedMachine machine_;
    EngineApi api_;
};

TEST_F(EngineTest, FreshDownloadIsIdentical) {
    constexpr std::uint64_t kSize = 3 << 20;
    HttpTestServer server([&](const std::string& r, int, int) { return Serve(r, kSize); });
    const std::int32_t id = Create(server.Url("/files/data.bin"), "");
    ASSERT_GT(id, 0);
    Progress info = Info(id);
    EXPECT_EQ(info.state, strathmere::kStateCreated);
    EXPECT_EQ(info.name, "data.bin");
    ASSERT_EQ(api_.start_task(id), 0);
    EXPECT_TRUE(Info(id).state == 1 || Info(id).state == 2 || Info(id).state == 11);
    ASSERT_TRUE(WaitFor(id, {11, 12}));
    info = Info(id);
    EXPECT_EQ(info.state, 11);
    EXPECT_EQ(info.file_size, kSize);
    EXPECT_EQ(info.bytes_received, kSize);
    EXPECT_EQ(info.bytes_downloaded, kSize);
    EXPECT_EQ(info.file_created, 1u);
    EXPECT_EQ(info.cid_valid, 0u);
    EXPECT_EQ(ReadHostFile(Downloads() + "/data.bin"), Pattern(0, kSize));
    EXPECT_FALSE(std::filesystem::exists(Downloads() + "/data.bin.part"));
    EXPECT_FALSE(std::filesystem::exists(Downloads() + "/data.bin.part.info"));
    unsigned char gcid[20];
    EXPECT_NE(api_.get_task_gcid(id, gcid, 20), 0);
    // Deleting the task leaves the finished file alone; the id is then unknown.
    EXPECT_EQ(api_.delete_task(id), 0);
    TaskInfo raw{};
    EXPECT_NE(api_.query_task_info(id, &raw), 0);
    EXPECT_NE(api_.start_task(id), 0);
    EXPECT_TRUE(std::filesystem::exists(Downloads() + "/data.bin"));
}

TEST_F(EngineTest, LimitedDownloadReportsSizeBeforeSuccessAndKeepsTheRate) {
    constexpr std::uint64_t kSize = 512 << 10;
    constexpr std::uint32_t kLimitKib = 256;
    HttpTestServer server([&](const std::string& r, int, int) { return Serve(r, kSize); });
    ASSERT_EQ(api_.set_speed_limit(kLimitKib), 0);
    const std::int32_t id = Create(server.Url("/limited.bin"), "limited.bin");
    ASSERT_GT(id, 0);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(api_.start_task(id), 0);
    std::vector<std::int32_t> states;
    bool size_seen_running = false;
    ASSERT_TRUE(platform::testing::PumpUntil(
        [&] {
            const Progress info = Info(id);
            if (states.empty() || states.back() != info.state)
                states.push_back(info.state);
            size_seen_running |= (info.state == 1 || info.state == 2) && info.file_size == kSize;
            return info.state >= 10;
        },
        30s));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    api_.cancel_speed_limit();
    EXPECT_EQ(states.back(), 11);
    for (std::size_t i = 0; i + 1 < states.size(); ++i) {
        EXPECT_TRUE(states[i] == 1 || states[i] == 2) << states[i];
    }
    EXPECT_TRUE(size_seen_running);
    EXPECT_LE(static_cast<double>(kSize) / seconds, kLimitKib * 1024.0 * 1.15);
    EXPECT_EQ(ReadHostFile(Downloads() + "/limited.bin"), Pattern(0, kSize));
}

// The first request sends half of the file and then nothing more.
struct HalfThenRest {
    std::uint64_t size;
    bool ignore_range;
    HttpTestServer::Reply operator()(const std::string& request, int, int index) const {
        if (index == 0) {
            HttpTestServer::Reply reply = Serve(request, size);
            reply.bytes.resize(reply.bytes.size() - size / 2);
            reply.hang = true;
            return reply;
        }
        return Serve(request, size, ignore_range);
    }
};

TEST_F(EngineTest, StopThenContinueOverHttp) {
    constexpr std::uint64_t kSize = 1 << 20;
    for (const bool ignore_range : {false, true}) {
        SCOPED_TRACE(ignore_range ? "server ignores Range" : "server honours Range");
        std::filesystem::remove_all(Downloads());
        HttpTestServer server(HalfThenRest{kSize, ignore_range});
        const std::int32_t first = Create(server.Url("/resume.bin"), "resume.bin");
        ASSERT_GT(first, 0);
        ASSERT_EQ(api_.start_task(first), 0);
        ASSERT_TRUE(WaitDownloaded(first, kSize / 2));
        EXPECT_EQ(Info(first).state, 2);
        EXPECT_EQ(Info(first).file_size, kSize);
        ASSERT_EQ(api_.stop_task(first), 0);
        EXPECT_EQ(Info(first).state, 10);
        ASSERT_EQ(api_.delete_task(first), 0);

        const std::int32_t second = Create(server.Url("/resume.bin"), "resume.bin", true);
        ASSERT_GT(second, 0);
        ASSERT_EQ(api_.start_task(second), 0);
        ASSERT_TRUE(WaitFor(second, {11, 12}));
        const Progress info = Info(second);
        EXPECT_EQ(info.state, 11);
        EXPECT_EQ(info.bytes_downloaded, kSize);
        EXPECT_EQ(info.bytes_received, ignore_range ? kSize : kSize - kSize / 2);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(Header(requests[1], "Range"), "bytes=" + std::to_string(kSize / 2) + "-");
        EXPECT_EQ(Header(requests[1], "If-Range"), "\"v1\"");
        EXPECT_EQ(ReadHostFile(Downloads() + "/resume.bin"), Pattern(0, kSize));
    }
}

// Servers that answer a resume loosely: every ending is the served file, whole, or a failure.
TEST_F(EngineTest, LooseAnswersEndWithTheServedFileOrFail) {
    constexpr std::uint64_t kSize = 256 << 10;
    constexpr std::uint64_t kHalf = kSize / 2;
    const Version first{"\"v1\"", Pattern(0, kSize)};
    const Version changed{"\"v2\"", Pattern(99, kSize)};
    const Version longer{"\"v1\"", Pattern(5, kSize + 1000)};
    // The head of a 206 from the byte a resume asks for, its last byte and total as given.
    const auto from_half = [&](std::uint64_t last, const std::string& total) {
        return "HTTP/1.1 206 Partial Content\r\nETag: " + first.etag + "\r\nContent-Range: bytes " +
               std::to_string(kHalf) + "-" + std::to_string(last) + "/" + total;
    };
    constexpr std::uint64_t kSome = 50000;
    struct Case {
        const char* what;
        bool resumed;  // a first answer broke off halfway and the task is continued
        // The answer to the resume (or to the first request), then a well-behaved server of
        // `then` answers the rest.
        std::function<HttpTestServer::Reply(const std::string&)> answer;
        const Version* then;
        std::int32_t state;
        std::size_t requests;  // 0: not counted
    } cases[] = {
        {"short 206 is asked again", true,
         [&](const std::string&) { return Part(first, kHalf, kHalf + 4096, kSize); }, &first, 11,
         3},
        {"206 of a changed file (If-Range ignored)", true,
         [&](const std::string&) { return Part(changed, kHalf, kSize, kSize); }, &changed, 11, 3},
        {"206 with another total", true,
         [&](const std::string&) { return Part(longer, kHalf, kSize + 1000, kSize + 1000); },
         &longer, 11, 3},
        {"206 gzip-coded", true,
         [&](const std::string&) { return Part(first, kHalf, kSize, kSize, true); }, &first, 11, 3},
        {"whole body gzip-coded", false, [&](const std::string&) { return Whole(first, "gzip"); },
         &first, 11, 1},
        {"whole body in an unknown coding", false,
         [&](const std::string&) { return Whole(first, "x-squash"); }, &first, 12, 1},
        // A 206 goes into the file only from the byte asked for, the first when none was.
        {"206 from byte 1000 to a request that asked no range", false,
         [&](const std::string&) { return Part(first, 1000, kSize, kSize); }, &first, 11, 2},
        {"206 from byte 0 to a resume", true,
         [&](const std::string&) { return Part(first, 0, kSize, kSize); }, &first, 11, 3},
        {"206 without Content-Range to a first request", false,
         [&](const std::string&) {
             return HttpTestServer::Reply{
                 "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(kSize - 1000) +
                 "\r\n\r\n" + first.body.substr(1000)};
         },
         &first, 11, 2},
        {"206 without Content-Range to a resume", true,
         [&](const std::string&) {
             return HttpTestServer::Reply{"HTTP/1.1 206 Partial Content\r\nContent-Length: " +
                                          std::to_string(kSize - kHalf) + "\r\nETag: " +
                                          first.etag + "\r\n\r\n" + first.body.substr(kHalf)};
         },
         &first, 11, 3},
        // A coded body is whole only when its stream ends, whatever its length said.
        {"gzip body cut short with an honest length", false,
         [&](const std::string&) {
             const std::string wire = Gzip(first.body);
             return Coded(first, "gzip", wire.substr(0, wire.size() / 2));
         },
         &first, 12, 1},
        {"gzip body cut short after its data, before its trailer", false,
         [&](const std::string&) {
             const std::string wire = Gzip(first.body);
             return Coded(first, "gzip", wire.substr(0, wire.size() - 8));
         },
         &first, 12, 1},
        {"gzip body cut short in answer to a resume", true,
         [&](const std::string&) {
             const std::string wire = Gzip(first.body);
             return Coded(first, "gzip", wire.substr(0, wire.size() / 3));
         },
         &first, 12, 2},
        {"gzip body whose data is damaged", false,
         [&](const std::string&) {
             std::string wire = Gzip(first.body);
             wire[wire.size() / 2] = static_cast<char>(wire[wire.size() / 2] ^ 0x55);
             return Coded(first, "gzip", wire);
         },
         &first, 12, 1},
        {"deflate body whole", false,
         [&](const std::string&) { return Coded(first, "deflate", Deflate(first.body)); }, &first,
         11, 1},
        {"deflate body cut short", false,
         [&](const std::string&) {
             const std::string wire = Deflate(first.body);
             return Coded(first, "deflate", wire.substr(0, wire.size() - 3));
         },
         &first, 12, 1},
        // Every Content-Encoding line counts, "identity" adds nothing, and codings stacked or
        // a transfer coding besides chunks are not read.
        {"gzip after identity on one line", false,
         [&](const std::string&) { return Coded(first, "identity, gzip", Gzip(first.body)); },
         &first, 11, 1},
        {"gzip, then identity on its own line", false,
         [&](const std::string&) {
             return Coded(first, "gzip\r\nContent-Encoding: identity", Gzip(first.body));
         },
         &first, 11, 1},
        {"gzip and deflate stacked", false,
         [&](const std::string&) {
             return Coded(first, "deflate, gzip", Gzip(Deflate(first.body)));
         },
         &first, 12, 1},
        {"gzip as a transfer coding", false,
         [&](const std::string&) {
             return HttpTestServer::Reply{
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
                 Chunked(Gzip(first.body))};
         },
         &first, 12, 1},
        {"chunked body whole", false,
         [&](const std::string&) {
             return HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                          Chunked(first.body)};
         },
         &first, 11, 1},
        {"206 coded after identity to a resume", true,
         [&](const std::string&) {
             return Raw(from_half(kSize - 1, std::to_string(kSize)) +
                            "\r\nContent-Encoding: identity, gzip",
                        Gzip(first.body.substr(kHalf)));
         },
         &first, 11, 3},
        // Only a 200 or a 206 is the file: any other answer fails, a resume starts over.
        {"301 without Location", false,
         [&](const std::string&) {
             return Raw("HTTP/1.1 301 Moved Permanently", "<html>moved</html>");
         },
         &first, 12, 1},
        {"304", false,
         [&](const std::string&) {
             return HttpTestServer::Reply{"HTTP/1.1 304 Not Modified\r\n\r\n"};
         },
         &first, 12, 1},
        {"204", false,
         [&](const std::string&) {
             return HttpTestServer::Reply{"HTTP/1.1 204 No Content\r\n\r\n"};
         },
         &first, 12, 1},
        {"304 to a resume", true,
         [&](const std::string&) {
             return HttpTestServer::Reply{"HTTP/1.1 304 Not Modified\r\nETag: " + first.etag +
                                          "\r\n\r\n"};
         },
         &first, 11, 3},
        {"301 without Location to a resume", true,
         [&](const std::string&) { return Raw("HTTP/1.1 301 Moved Permanently", "moved"); }, &first,
         11, 3},
        // A range is whole at its last byte, and a total of "*" leaves the file's end to the
        // size kept with the partial file: short of it, the rest is asked for.
        {"206 of some bytes of an unknown total", true,
         [&](const std::string&) {
             return Raw(from_half(kHalf + kSome - 1, "*"), first.body.substr(kHalf, kSome));
         },
         &first, 11, 3},
        {"206 of some bytes of an unknown total, closed after them", true,
         [&](const std::string&) {
             HttpTestServer::Reply reply{from_half(kHalf + kSome - 1, "*") + "\r\n\r\n" +
                                         first.body.substr(kHalf, kSome)};
             reply.close = true;
             return reply;
         },
         &first, 11, 3},
        {"206 of some bytes of an unknown total, chunked", true,
         [&](const std::string&) {
             return HttpTestServer::Reply{from_half(kHalf + kSome - 1, "*") +
                                          "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                          Chunked(first.body.substr(kHalf, kSome))};
         },
         &first, 11, 3},
        {"206 to the end of an unknown total, closed short of it", true,
         [&](const std::string&) {
             HttpTestServer::Reply reply{from_half(kSize - 1, "*") + "\r\n\r\n" +
                                         first.body.substr(kHalf, kSome)};
             reply.close = true;
             return reply;
         },
         &first, 11, 3},
        {"206 of an unknown total past the size kept", true,
         [&](const std::string&) {
             return Raw(from_half(kSize + 999, "*"), longer.body.substr(kHalf));
         },
         &longer, 11, 3},
        {"206 sending past its range's end", true,
         [&](const std::string&) {
             HttpTestServer::Reply reply{from_half(kHalf + kSome - 1, std::to_string(kSize)) +
                                         "\r\n\r\n" + first.body.substr(kHalf)};
             reply.close = true;
             return reply;
         },
         &first, 12, 2},
        {"206 of an unknown total to a request that asked no range", false,
         [&](const std::string&) {
             return Raw("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" +
                            std::to_string(kSize - 1) + "/*",
                        first.body);
         },
         &first, 12, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Downloads());
        const int asked = c.resumed ? 1 : 0;
        HttpTestServer server([&](const std::string& request, int, int index) {
            if (index < asked) {
                HttpTestServer::Reply reply = Whole(first);
                reply.bytes.resize(reply.bytes.size() - kHalf);
                reply.hang = true;
                return reply;
            }
            return index == asked ? c.answer(request) : Honour(request, *c.then);
        });
        std::int32_t id = Create(server.Url("/loose.bin"), "loose.bin");
        ASSERT_GT(id, 0);
        if (c.resumed) {
            ASSERT_EQ(api_.start_task(id), 0);
            ASSERT_TRUE(WaitDownloaded(id, kHalf));
            ASSERT_EQ(api_.stop_task(id), 0);
            ASSERT_EQ(api_.delete_task(id), 0);
            id = Create(server.Url("/loose.bin"), "loose.bin", true);
        }
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        EXPECT_EQ(Info(id).state, c.state);
        const auto requests = server.requests();
        EXPECT_EQ(Header(requests[0], "Accept-Encoding"), "identity");
        if (c.state == 11) {
            const std::string got = ReadHostFile(Downloads() + "/loose.bin");
            EXPECT_TRUE(got == c.then->body) << got.size() << " " << c.then->body.size();
            EXPECT_EQ(Info(id).file_size, c.then->body.size());
            EXPECT_EQ(requests.size(), c.requests);
        } else {
            EXPECT_FALSE(std::filesystem::exists(Downloads() + "/loose.bin"));
            EXPECT_EQ(requests.size(), c.requests);
        }
        // A failed task holds its name: the next case's task would take another.
        ASSERT_EQ(api_.delete_task(id), 0);
    }
}

TEST_F(EngineTest, ContinuePastTheEndStartsOver) {
    constexpr std::uint64_t kSize = 64 << 10;
    HttpTestServer server([&](const std::string& r, int, int) { return Serve(r, kSize); });
    std::filesystem::create_directories(Downloads());
    // A partial file of the task's URL longer than the server's file: 416, then a fresh
    // download.
    std::ofstream(Downloads() + "/long.bin.part", std::ios::binary) << Pattern(0, kSize + 10);
    std::ofstream(Downloads() + "/long.bin.part.info") << "url=" << server.Url("/long.bin") << "\n";
    const std::int32_t id = Create(server.Url("/long.bin"), "long.bin", true);
    ASSERT_EQ(api_.start_task(id), 0);
    ASSERT_TRUE(WaitFor(id, {11, 12}));
    EXPECT_EQ(Info(id).state, 11);
    EXPECT_EQ(ReadHostFile(Downloads() + "/long.bin"), Pattern(0, kSize));
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(EngineTest, FailuresCarryTheirCode) {
    HttpTestServer server([](const std::string&, int, int) {
        return HttpTestServer::Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
    });
    const std::int32_t id = Create(server.Url("/missing.bin"), "missing.bin");
    ASSERT_EQ(api_.start_task(id), 0);
    ASSERT_TRUE(WaitFor(id, {11, 12}));
    std::int32_t code = 0;
    EXPECT_EQ(Info(id).state, 12);
    EXPECT_EQ(api_.get_failure_detail(id, &code), 0);
    EXPECT_EQ(code, 404);
    EXPECT_FALSE(std::filesystem::exists(Downloads() + "/missing.bin"));
}

TEST_F(EngineTest, RefusesUnsafeUrlsAndNames) {
    struct Case {
        const char* url;
        const char* name;
    } cases[] = {
        {"file:///etc/passwd", "passwd"},
        {"gopher://127.0.0.1/x", "x"},
        {"not a url", "x"},
        {"http://127.0.0.1/x", "..\\evil.bin"},
        {"http://127.0.0.1/x", "sub/evil.bin"},
        {"http://127.0.0.1/x", "C:evil.bin"},
        {"http://127.0.0.1/x", ".."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Create(c.url, c.name), -strathmere::kRefused) << c.url << " " << c.name;
    }
    // A derived name loses what would leave the folder.
    const std::int32_t id = Create("http://127.0.0.1/a%2F..%2F..%5Cb.bin?x=1", "");
    ASSERT_GT(id, 0);
    const Progress info = Info(id);
    EXPECT_EQ(info.name, "ab.bin");
    EXPECT_EQ(api_.set_file_name(id, "..", 2), strathmere::kRefused);
    EXPECT_EQ(api_.set_file_name(id, "a\\b", 3), strathmere::kRefused);
    EXPECT_EQ(api_.start_task(12345), strathmere::kUnknownTask);
    EXPECT_EQ(api_.stop_task(strathmere::kNoTask), strathmere::kUnknownTask);
}

TEST_F(EngineTest, CompletesUnderTheCurrentName) {
    constexpr std::uint64_t kSize = 100000;
    HttpTestServer server([&](const std::string& r, int, int) { return Serve(r, kSize); });
    const std::int32_t id = Create(server.Url("/x.bin"), "first.bin");
    ASSERT_EQ(api_.set_complete_file_name(id, "second.bin", 10), 0);
    ASSERT_EQ(api_.start_task(id), 0);
    ASSERT_TRUE(WaitFor(id, {11, 12}));
    const Progress info = Info(id);
    EXPECT_EQ(info.name, "second.bin");
    EXPECT_EQ(ReadHostFile(Downloads() + "/second.bin"), Pattern(0, kSize));
    EXPECT_FALSE(std::filesystem::exists(Downloads() + "/first.bin"));
}

// A name and its partial file belong to one task at a time.
TEST_F(EngineTest, SameNameTasksGetFreeNames) {
    constexpr std::uint64_t kSize = 300000;
    const Version a{"\"a\"", Pattern(0, kSize)};
    const Version b{"\"b\"", Pattern(1234, kSize)};
    HttpTestServer server([&](const std::string& request, int, int) {
        return Honour(request, request.rfind("GET /a", 0) == 0 ? a : b);
    });
    const std::int32_t first = Create(server.Url("/a"), "setup.exe");
    const std::int32_t second = Create(server.Url("/b"), "setup.exe");
    // Continuing does not take another task's partial file either.
    const std::int32_t third = Create(server.Url("/b"), "setup.exe", true);
    EXPECT_EQ(Info(first).name, "setup.exe");
    EXPECT_EQ(Info(second).name, "setup (1).exe");
    EXPECT_EQ(Info(third).name, "setup (2).exe");
    // Nor does a rename onto another task's name.
    ASSERT_EQ(api_.set_complete_file_name(second, "setup.exe", 9), 0);
    EXPECT_EQ(Info(second).name, "setup (1).exe");
    ASSERT_EQ(api_.delete_task(third), 0);
    ASSERT_EQ(api_.start_task(first), 0);
    ASSERT_EQ(api_.start_task(second), 0);
    ASSERT_TRUE(WaitFor(first, {11, 12}));
    ASSERT_TRUE(WaitFor(second, {11, 12}));
    EXPECT_EQ(Info(first).state, 11);
    EXPECT_EQ(Info(second).state, 11);
    EXPECT_TRUE(ReadHostFile(Downloads() + "/setup.exe") == a.body);
    EXPECT_TRUE(ReadHostFile(Downloads() + "/setup (1).exe") == b.body);
}

// A file already in the folder is never replaced: the download finishes under a free name,
// which the task reports.
TEST_F(EngineTest, NeverReplacesAFileOfTheFolder) {
    constexpr std::uint64_t kSize = 100000;
    const Version served{"\"s\"", Pattern(0, kSize)};
    const std::string users = "the user's own file";
    struct Case {
        const char* what;
        const char* existing;  // files put in the folder first, the user's text in each
        const char* created;   // the name asked at creation
        bool continued;        // continued from a partial file of half the body
        const char* renamed;   // given after creation, when set
        const char* reported;
        // The URL the partial file's sidecar names: "" the task's own, null no sidecar.
        const char* made_from = "";
    } cases[] = {
        {"the file exists", "data.bin", "data.bin", false, nullptr, "data (1).bin"},
        {"and its next free name too", "data.bin|data (1).bin", "data.bin", false, nullptr,
         "data (2).bin"},
        {"another's partial file", "data.bin.part", "data.bin", false, nullptr, "data (1).bin"},
        {"a name without extension", "data", "data", false, nullptr, "data (1)"},
        {"renamed onto it", "data.bin", "other.bin", false, "data.bin", "data (1).bin"},
        {"continued beside it", "data.bin", "data.bin", true, nullptr, "data (1).bin"},
        {"a partial file of another URL", "", "data.bin", true, nullptr, "data (1).bin",
         "http://elsewhere.invalid/f"},
        {"a partial file without a sidecar", "", "data.bin", true, nullptr, "data (1).bin",
         nullptr},
    };
    HttpTestServer server(
        [&](const std::string& request, int, int) { return Honour(request, served); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Downloads());
        std::filesystem::create_directories(Downloads());
        std::vector<std::string> existing;
        for (std::string_view rest = c.existing; !rest.empty();) {
            const std::size_t bar = std::min(rest.find('|'), rest.size());
            existing.emplace_back(rest.substr(0, bar));
            rest.remove_prefix(std::min(bar + 1, rest.size()));
        }
        for (const std::string& name : existing)
            std::ofstream(Downloads() + "/" + name, std::ios::binary) << users;
        const std::string partial = std::string(c.created) + ".part";
        const std::string sidecar =
            c.made_from == nullptr
                ? std::string()
                : "url=" + (*c.made_from != 0 ? std::string(c.made_from) : server.Url("/f")) + "\n";
        if (c.continued) {
            std::ofstream(Downloads() + "/" + partial, std::ios::binary)
                << served.body.substr(0, kSize / 2);
            if (c.made_from != nullptr)
                std::ofstream(Downloads() + "/" + partial + ".info") << sidecar;
        }
        const std::int32_t id = Create(server.Url("/f"), c.created, c.continued);
        ASSERT_GT(id, 0);
        if (c.renamed != nullptr) {
            ASSERT_EQ(api_.set_complete_file_name(id, c.renamed, std::strlen(c.renamed)), 0);
        }
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        const Progress info = Info(id);
        EXPECT_EQ(info.state, 11);
        EXPECT_EQ(info.name, c.reported);
        EXPECT_TRUE(ReadHostFile(Downloads() + "/" + c.reported) == served.body);
        for (const std::string& name : existing)
            EXPECT_EQ(ReadHostFile(Downloads() + "/" + name), users) << name;
        const bool own = c.made_from != nullptr && *c.made_from == 0;
        if (c.continued && own) {
            EXPECT_EQ(info.bytes_received, kSize - kSize / 2);
        } else if (c.continued) {
            // Another download's partial file is left as it lies.
            EXPECT_EQ(ReadHostFile(Downloads() + "/" + partial), served.body.substr(0, kSize / 2));
            if (c.made_from != nullptr)
                EXPECT_EQ(ReadHostFile(Downloads() + "/" + partial + ".info"), sidecar);
            else
                EXPECT_FALSE(std::filesystem::exists(Downloads() + "/" + partial + ".info"));
        }
    }
}

TEST_F(EngineTest, ProxyCookieAndRefererAreSentAndNoSecretIsLogged) {
    const std::string body = "through the proxy";
    HttpTestServer proxy([&](const std::string&, int, int) {
        return HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body};
    });
    const std::int32_t id =
        Create("http://files.example/p.bin", "p.bin", false, "http://ref.example/page");
    strathmere::ProxyRecord record{};
    record.type = 1;
    std::strcpy(record.server, "127.0.0.1");
    record.server_length = 9;
    record.port = proxy.port();
    std::strcpy(record.user, "agent");
    record.user_length = 5;
    std::strcpy(record.password, "s3cr3tpw");
    record.password_length = 8;
    // The lowest slot holding a proxy is used: a broken one in a higher slot is not.
    strathmere::ProxyRecord broken = record;
    broken.port = 1;
    ASSERT_EQ(api_.set_proxy_info(id, 4, &broken), 0);
    ASSERT_EQ(api_.set_proxy_info(id, 2, &record), 0);
    const std::string cookie = "session=c00kieval; theme=dark";
    ASSERT_EQ(api_.set_cookie(id, cookie.c_str(), cookie.size()), 0);
    ASSERT_EQ(api_.start_task(id), 0);
    ASSERT_TRUE(WaitFor(id, {11, 12}));
    EXPECT_EQ(Info(id).state, 11);
    ASSERT_EQ(proxy.requests().size(), 1u);
    const std::string request = proxy.requests()[0];
    EXPECT_EQ(request.rfind("GET http://files.example/p.bin HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_EQ(Header(request, "Proxy-Authorization"), "Basic YWdlbnQ6czNjcjN0cHc=");
    EXPECT_EQ(Header(request, "Cookie"), cookie);
    EXPECT_EQ(Header(request, "Referer"), "http://ref.example/page");
    EXPECT_EQ(ReadHostFile(Downloads() + "/p.bin"), body);
    // Bad records are refused.
    strathmere::ProxyRecord bad = record;
    bad.server_length = 300;
    EXPECT_EQ(api_.set_proxy_info(id, 1, &bad), strathmere::kBadArgument);
    bad = record;
    bad.type = 4;
    EXPECT_EQ(api_.set_proxy_info(id, 1, &bad), strathmere::kBadArgument);

    const std::string log = ReadHostFile(TempFolder() + "/Strathmere.log");
    EXPECT_NE(log.find("set_cookie id=" + std::to_string(id) + " names=session,theme"),
              std::string::npos);
    EXPECT_NE(log.find("user=agent"), std::string::npos);
    EXPECT_EQ(log.find("s3cr3tpw"), std::string::npos);
    EXPECT_EQ(log.find("c00kieval"), std::string::npos);
}

// Every log line that carries a URL keeps none of its user information, be it a user name
// alone (a token) or a user and password, on every call that logs one.
TEST_F(EngineTest, LogMasksTheUserInformationOfEveryUrl) {
    HttpTestServer server([](const std::string&, int, int) {
        return HttpTestServer::Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
    });
    const std::string base = server.Url("/f.bin");  // http://127.0.0.1:port/f.bin
    const std::string url = "http://T0KEN1@" + base.substr(7);
    const std::string ref = "http://us3r:pa55@ref.example/p";
    const std::int32_t id = Create(url, "f.bin", false, ref);
    ASSERT_GT(id, 0);
    ASSERT_GT(Create("https://T0KEN2@" + base.substr(7), "g.bin", true), 0);
    ASSERT_EQ(api_.start_task(id), 0);
    ASSERT_TRUE(WaitFor(id, {11, 12}));
    const std::string folder = std::string(kFolder) + "\\f.bin";
    const std::string moved = "ftp://T0KEN3@files.example/f.bin";
    api_.update_datafile(folder.c_str(), folder.size(), moved.c_str(), moved.size(), ref.c_str(),
                         ref.size());
    const std::string removed = "http://T0KEN4:x@files.example/f.bin";
    api_.notify_del_uncomp_task(removed.c_str(), removed.size(), ref.c_str(), ref.size(), 0,
                                nullptr, 0, 0, 0, 0);
    const std::string log = ReadHostFile(TempFolder() + "/Strathmere.log");
    ASSERT_NE(log.find("create_continued_task"), std::string::npos);
    ASSERT_NE(log.find("notify_del_uncomp_task"), std::string::npos);
    for (const char* secret : {"T0KEN1", "T0KEN2", "T0KEN3", "T0KEN4", "us3r", "pa55"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
    }
    EXPECT_NE(log.find("http://***@ref.example/p"), std::string::npos) << log;
}

TEST_F(EngineTest, UninitWithTransfersRunningKeepsPartialFiles) {
    constexpr std::uint64_t kSize = 1 << 20;
    HttpTestServer server(HalfThenRest{kSize, false});
    const std::int32_t a = Create(server.Url("/a.bin"), "a.bin");
    ASSERT_EQ(api_.start_task(a), 0);
    ASSERT_TRUE(WaitDownloaded(a, kSize / 2));
    ASSERT_EQ(api_.uninit(), 0);
    EXPECT_EQ(ReadHostFile(Downloads() + "/a.bin.part"), Pattern(0, kSize / 2));
    EXPECT_TRUE(std::filesystem::exists(Downloads() + "/a.bin.part.info"));
    EXPECT_NE(api_.query_task_info(a, nullptr), 0);
    ASSERT_EQ(api_.init(nullptr), 0);
}

// A transfer whose name lookup never finishes holds neither stop nor uninit: both return while
// the lookup still waits.
TEST_F(EngineTest, StopAndUninitDoNotWaitForANameLookup) {
    platform::testing::ScopedHangingLookups lookups;
    for (const bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "stop, then uninit" : "uninit");
        const std::int32_t id = Create(
            std::string("http://files") + platform::testing::kHangingSuffix + "/a.bin", "a.bin");
        ASSERT_GT(id, 0);
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(platform::testing::PumpUntil(
            [] { return platform::testing::HangingLookups() > 0; }, 30s));
        if (stopFirst) {
            ASSERT_EQ(api_.stop_task(id), 0);
            EXPECT_TRUE(WaitFor(id, {strathmere::kStateStopped}));
        }
        ASSERT_EQ(api_.uninit(), 0);
        EXPECT_GT(platform::testing::HangingLookups(), 0);
        platform::testing::ReleaseHangingLookups();
        ASSERT_EQ(api_.init(nullptr), 0);
    }
}

// A continued task whose partial file holds the first half of a file whose size it knows: a
// server's answer in every way it can come. An end short of the size known for the same
// validator is never the file; only an answer that tells nothing of the file's end (another
// validator or none, no length) ends with what it sent.
TEST_F(EngineTest, AnEndShortOfTheSizeKnownNeverSucceeds) {
    constexpr std::uint64_t kSize = 256 << 10;
    constexpr std::uint64_t kHalf = kSize / 2;
    constexpr std::uint64_t kCut = kHalf + 50000;
    enum Validator { kSame, kChanged, kAbsent };
    const Version first{"\"v1\"", Pattern(0, kSize)};
    const Version changed{"\"v2\"", Pattern(99, kSize)};
    const Version plain{"", Pattern(0, kSize)};
    // A well-behaved answer of a version (no ETag header when it has none).
    const auto honour = [](const std::string& request, const Version& v) {
        const std::string range = Header(request, "Range");
        const std::uint64_t from = range.rfind("bytes=", 0) == 0 ? std::stoull(range.substr(6)) : 0;
        const std::string etag = v.etag.empty() ? "" : "\r\nETag: " + v.etag;
        const std::string body = v.body.substr(from);
        const std::string head =
            from == 0
                ? "HTTP/1.1 200 OK"
                : "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                      "-" + std::to_string(v.body.size() - 1) + "/" + std::to_string(v.body.size());
        return HttpTestServer::Reply{
            head + etag + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
    };
    for (const int status : {200, 206}) {
        for (const bool length : {true, false}) {
            for (const Validator validator : {kSame, kChanged, kAbsent}) {
                for (const bool cut : {false, true}) {
                    const Version& served = validator == kSame      ? first
                                            : validator == kChanged ? changed
                                                                    : plain;
                    // The expected ending: the file served, whole; what was sent; or a failure.
                    const std::string* whole = &served.body;
                    std::string sent;
                    if (status == 200 && cut) {
                        whole = nullptr;
                        if (!length && validator != kSame)
                            sent = served.body.substr(0, kCut);
                    }
                    // A 206 of the same file that ends short of its own length is broken; one
                    // that told none is asked again for the rest.
                    if (status == 206 && cut && length && validator != kChanged)
                        whole = nullptr;
                    SCOPED_TRACE(std::to_string(status) + (length ? " with" : " without") +
                                 " length, validator " +
                                 (validator == kSame      ? "same"
                                  : validator == kChanged ? "changed"
                                                          : "absent") +
                                 (cut ? ", cut" : ", whole"));
                    std::filesystem::remove_all(Downloads());
                    std::filesystem::create_directories(Downloads());
                    HttpTestServer server([&](const std::string& request, int, int index) {
                        if (index > 0)
                            return honour(request, served);
                        const std::uint64_t from = status == 206 ? kHalf : 0;
                        const std::uint64_t end = cut ? kCut : kSize;
                        std::string head =
                            status == 200
                                ? "HTTP/1.1 200 OK"
                                : "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                      std::to_string(kHalf) + "-" + std::to_string(kSize - 1) +
                                      "/" + (length ? std::to_string(kSize) : "*");
                        if (!served.etag.empty())
                            head += "\r\nETag: " + served.etag;
                        if (length)
                            head += "\r\nContent-Length: " + std::to_string(kSize - from);
                        HttpTestServer::Reply reply{head + "\r\n\r\n" +
                                                    served.body.substr(from, end - from)};
                        reply.close = true;
                        return reply;
                    });
                    const std::string url = server.Url("/known.bin");
                    std::ofstream(Downloads() + "/known.bin.part", std::ios::binary)
                        << Pattern(0, kHalf);
                    std::ofstream(Downloads() + "/known.bin.part.info")
                        << "url=" << url << "\netag=" << (validator == kAbsent ? "" : first.etag)
                        << "\nsize=" << kSize << "\n";
                    const std::int32_t id = Create(url, "known.bin", true);
                    ASSERT_GT(id, 0);
                    ASSERT_EQ(api_.start_task(id), 0);
                    ASSERT_TRUE(WaitFor(id, {11, 12}));
                    const Progress info = Info(id);
                    const std::string& expected = whole != nullptr ? *whole : sent;
                    if (whole == nullptr && sent.empty()) {
                        EXPECT_EQ(info.state, 12);
                        EXPECT_FALSE(std::filesystem::exists(Downloads() + "/known.bin"));
                    } else {
                        EXPECT_EQ(info.state, 11);
                        EXPECT_TRUE(ReadHostFile(Downloads() + "/known.bin") == expected);
                        EXPECT_EQ(info.file_size, expected.size());
                    }
                    ASSERT_EQ(api_.delete_task(id), 0);
                }
            }
        }
    }
    // A resume answered in a way that starts the file over (a 304 here) still knows the size
    // for the same validator.
    for (const Validator validator : {kSame, kChanged}) {
        SCOPED_TRACE(validator == kSame ? "304, then 200 of the same file cut short"
                                        : "304, then 200 of another file cut short");
        const Version& served = validator == kSame ? first : changed;
        std::filesystem::remove_all(Downloads());
        std::filesystem::create_directories(Downloads());
        HttpTestServer server([&](const std::string&, int, int index) {
            if (index == 0) {
                return HttpTestServer::Reply{"HTTP/1.1 304 Not Modified\r\nETag: " + first.etag +
                                             "\r\n\r\n"};
            }
            HttpTestServer::Reply reply{"HTTP/1.1 200 OK\r\nETag: " + served.etag + "\r\n\r\n" +
                                        served.body.substr(0, kCut)};
            reply.close = true;
            return reply;
        });
        const std::string url = server.Url("/known.bin");
        std::ofstream(Downloads() + "/known.bin.part", std::ios::binary) << Pattern(0, kHalf);
        std::ofstream(Downloads() + "/known.bin.part.info")
            << "url=" << url << "\netag=" << first.etag << "\nsize=" << kSize << "\n";
        const std::int32_t id = Create(url, "known.bin", true);
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        EXPECT_EQ(Info(id).state, validator == kSame ? 12 : 11);
        EXPECT_EQ(server.requests().size(), 2u);
        ASSERT_EQ(api_.delete_task(id), 0);
    }
}

// What the engine writes beside a partial file holds no user information of the URL or the
// referer, and is read back whatever the server's validator or the URL's length: the task
// continues its own partial file under its own name.
TEST_F(EngineTest, TheSidecarHoldsNoSecretAndIsReadBack) {
    constexpr std::uint64_t kSize = 256 << 10;
    constexpr std::uint64_t kHalf = kSize / 2;
    const struct {
        const char* what;
        std::string user;  // before the host: "token@" or "user:password@"
        std::string path;
        std::string etag;
        std::string referer;
    } cases[] = {
        {"a user name that is a token", "t0kenSECRET@", "/s.bin", "\"v1\"",
         "http://refuser:refSECRET@r/x"},
        {"an ETag of 70,000 characters", "", "/s.bin", "\"" + std::string(70000, 'e') + "\"", ""},
        {"a URL over 64 KiB", "", "/s.bin?q=" + std::string(70000, 'q'), "\"v1\"",
         "http://r/" + std::string(70000, 'r')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Downloads());
        const Version v{c.etag, Pattern(0, kSize)};
        HttpTestServer server([&](const std::string& request, int, int index) {
            HttpTestServer::Reply reply = Honour(request, v);
            if (index == 0) {
                reply.bytes.resize(reply.bytes.size() - kHalf);
                reply.hang = true;
            }
            return reply;
        });
        std::string url = server.Url(c.path);
        url.insert(url.find("://") + 3, c.user);
        std::int32_t id = Create(url, "s.bin", false, c.referer);
        ASSERT_GT(id, 0);
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitDownloaded(id, kHalf));
        ASSERT_EQ(api_.stop_task(id), 0);
        ASSERT_EQ(api_.delete_task(id), 0);
        const std::string sidecar = ReadHostFile(Downloads() + "/s.bin.part.info");
        EXPECT_EQ(sidecar.find("SECRET"), std::string::npos) << sidecar;
        EXPECT_LE(sidecar.size(), 64u << 10);

        id = Create(url, "s.bin", true, c.referer);
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        const Progress info = Info(id);
        EXPECT_EQ(info.state, 11);
        EXPECT_EQ(info.name, "s.bin");
        EXPECT_EQ(info.bytes_received, kSize - kHalf);
        EXPECT_TRUE(ReadHostFile(Downloads() + "/s.bin") == v.body);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Downloads()),
                                std::filesystem::directory_iterator()),
                  1);
        ASSERT_EQ(api_.delete_task(id), 0);
    }
}

// A whole file beside the sidecar of the task's own URL, with no partial file left (the run
// that downloaded it ended between the file's last rename and the sidecar's removal): the
// download is complete, and nothing is asked again. Any other file beside it is not the task's.
TEST_F(EngineTest, AWholeFileBesideItsOwnSidecarIsComplete) {
    constexpr std::uint64_t kSize = 64 << 10;
    HttpTestServer server([&](const std::string& r, int, int) { return Serve(r, kSize); });
    const struct {
        const char* what;
        std::string url;  // the sidecar's
        std::uint64_t file;
        bool complete;
    } cases[] = {
        {"the task's URL, the size kept", server.Url("/w.bin"), kSize, true},
        {"another size", server.Url("/w.bin"), kSize - 1, false},
        {"another URL", server.Url("/other.bin"), kSize, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Downloads());
        std::filesystem::create_directories(Downloads());
        std::ofstream(Downloads() + "/w.bin", std::ios::binary) << Pattern(0, c.file);
        std::ofstream(Downloads() + "/w.bin.part.info")
            << "url=" << c.url << "\netag=\"v1\"\nsize=" << kSize << "\n";
        const std::size_t asked = server.requests().size();
        const std::int32_t id = Create(server.Url("/w.bin"), "w.bin", true);
        ASSERT_GT(id, 0);
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        const Progress info = Info(id);
        EXPECT_EQ(info.state, 11);
        EXPECT_EQ(info.file_size, kSize);
        if (c.complete) {
            EXPECT_EQ(info.name, "w.bin");
            EXPECT_EQ(server.requests().size(), asked);
            EXPECT_FALSE(std::filesystem::exists(Downloads() + "/w.bin.part.info"));
        } else {
            EXPECT_EQ(info.name, "w (1).bin");
            EXPECT_TRUE(ReadHostFile(Downloads() + "/w (1).bin") == Pattern(0, kSize));
        }
        ASSERT_EQ(api_.delete_task(id), 0);
    }
}

// A patterned file in a folder that a child server serves.
std::string ServedFolder(const platform::testing::ScopedMachine& machine, std::uint64_t size) {
    const std::string root = machine.Folder() + "/served";
    std::filesystem::create_directories(root);
    std::ofstream(root + "/served.bin", std::ios::binary) << Pattern(0, size);
    return root;
}

TEST_F(EngineTest, HttpsTrustsOnlyTheGivenAuthority) {
    constexpr std::uint64_t kSize = 200000;
    const std::string root = ServedFolder(machine_, kSize);
    const std::string cert = machine_.Folder() + "/cert.pem";
    const std::string key = machine_.Folder() + "/key.pem";
    ASSERT_TRUE(strathmere_test::RunProgram(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert}));
    strathmere_test::ChildServer server(
        {"/usr/bin/python3", STRATHMERE_TEST_SUPPORT "/servers.py", "https", root, cert, key});
    ASSERT_GT(server.port(), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/served.bin";

    const std::int32_t untrusted = Create(url, "untrusted.bin");
    ASSERT_EQ(api_.start_task(untrusted), 0);
    ASSERT_TRUE(WaitFor(untrusted, {11, 12}));
    std::int32_t code = 0;
    api_.get_failure_detail(untrusted, &code);
    EXPECT_EQ(Info(untrusted).state, 12);
    EXPECT_EQ(code, strathmere::kFailTls);

    ASSERT_EQ(api_.uninit(), 0);
    strathmere::StartParams params{};
    params.size = sizeof params;
    const std::string windows_cert = Ascii(platform::FromHostPath(cert));
    std::strncpy(params.ca_file, windows_cert.c_str(), sizeof params.ca_file - 1);
    ASSERT_EQ(api_.init(&params), 0);
    const std::int32_t trusted = Create(url, "trusted.bin");
    ASSERT_EQ(api_.start_task(trusted), 0);
    ASSERT_TRUE(WaitFor(trusted, {11, 12}));
    EXPECT_EQ(Info(trusted).state, 11);
    EXPECT_EQ(ReadHostFile(Downloads() + "/trusted.bin"), Pattern(0, kSize));
}

TEST_F(EngineTest, StopThenContinueOverFtp) {
    constexpr std::uint64_t kSize = 1 << 20;
    const std::string root = ServedFolder(machine_, kSize);
    strathmere_test::ChildServer server(
        {"/usr/bin/python3", STRATHMERE_TEST_SUPPORT "/servers.py", "ftp", root});
    ASSERT_GT(server.port(), 0);
    const std::string url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/served.bin";
    // Slowly at first, so the stop comes in the middle.
    ASSERT_EQ(api_.set_speed_limit(256), 0);
    const std::int32_t first = Create(url, "");
    ASSERT_EQ(api_.start_task(first), 0);
    ASSERT_TRUE(WaitDownloaded(first, 64 << 10));
    EXPECT_EQ(Info(first).file_size, kSize);
    ASSERT_EQ(api_.stop_task(first), 0);
    ASSERT_EQ(api_.cancel_speed_limit(), 0);
    const std::uint64_t partial = Info(first).bytes_downloaded;
    ASSERT_LT(partial, kSize);
    // The partial file is the first task's while it lives.
    ASSERT_EQ(api_.delete_task(first), 0);

    const std::int32_t second = Create(url, "", true);
    ASSERT_EQ(api_.start_task(second), 0);
    ASSERT_TRUE(WaitFor(second, {11, 12}));
    const Progress info = Info(second);
    EXPECT_EQ(info.state, 11);
    EXPECT_EQ(info.file_size, kSize);
    EXPECT_EQ(info.bytes_downloaded, kSize);
    // The rest is asked for from the partial file's end; a server that refuses the restart
    // offset (a busy one can) makes the engine start over once, and then the whole file comes
    // again. Either way the file is the served one.
    EXPECT_TRUE(info.bytes_received <= kSize - partial || info.bytes_received == kSize)
        << info.bytes_received << " bytes received after " << partial << " were kept";
    EXPECT_EQ(ReadHostFile(Downloads() + "/served.bin"), Pattern(0, kSize));
}

// An FTP file replaced between a stop and a start is told by its size and its time, kept with
// the partial file: the task starts over and ends with the new file, never the old head with
// the new tail. An unchanged file is continued.
TEST_F(EngineTest, FtpFileReplacedBetweenStopAndStartStartsOver) {
    constexpr std::uint64_t kSize = 512 << 10;
    const std::string root = ServedFolder(machine_, kSize);
    strathmere_test::ChildServer server(
        {"/usr/bin/python3", STRATHMERE_TEST_SUPPORT "/servers.py", "ftp", root});
    ASSERT_GT(server.port(), 0);
    const std::string url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/served.bin";
    const std::string served = root + "/served.bin";
    const struct {
        const char* what;
        std::string replacement;  // empty: the file stays as it is
        bool continued;
    } cases[] = {
        {"same length, other bytes", Pattern(7, kSize), false},
        {"longer", Pattern(11, kSize + 5000), false},
        {"shorter, still past the partial file", Pattern(13, kSize - 5000), false},
        {"unchanged", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Downloads());
        std::ofstream(served, std::ios::binary | std::ios::trunc) << Pattern(0, kSize);
        const auto then = std::filesystem::last_write_time(served);
        ASSERT_EQ(api_.set_speed_limit(256), 0);
        const std::int32_t first = Create(url, "");
        ASSERT_EQ(api_.start_task(first), 0);
        ASSERT_TRUE(WaitDownloaded(first, 64 << 10));
        ASSERT_EQ(api_.stop_task(first), 0);
        ASSERT_EQ(api_.cancel_speed_limit(), 0);
        const std::uint64_t partial = Info(first).bytes_downloaded;
        ASSERT_LT(partial, kSize - 5000);
        ASSERT_EQ(api_.delete_task(first), 0);
        std::string expected = Pattern(0, kSize);
        if (!c.replacement.empty()) {
            std::ofstream(served, std::ios::binary | std::ios::trunc) << c.replacement;
            // Another time than the first file's, as a replaced file has.
            std::filesystem::last_write_time(served, then + std::chrono::hours(1));
            expected = c.replacement;
        }
        const std::int32_t second = Create(url, "", true);
        ASSERT_EQ(api_.start_task(second), 0);
        ASSERT_TRUE(WaitFor(second, {11, 12}));
        const Progress info = Info(second);
        EXPECT_EQ(info.state, 11);
        EXPECT_TRUE(ReadHostFile(Downloads() + "/served.bin") == expected);
        EXPECT_EQ(info.file_size, expected.size());
        if (c.continued) {
            // A busy server may refuse the restart offset once (see above).
            EXPECT_TRUE(info.bytes_received <= kSize - partial || info.bytes_received == kSize);
        } else {
            EXPECT_EQ(info.bytes_received, expected.size());
        }
        ASSERT_EQ(api_.delete_task(second), 0);
    }
}

// The same over FTP, from a partial file of the first half: the size comes from the server's
// SIZE, or from the partial file's sidecar when the server does not answer SIZE; the file's
// time is the validator.
TEST_F(EngineTest, AnFtpEndShortOfTheSizeKnownNeverSucceeds) {
    constexpr std::uint64_t kSize = 256 << 10;
    constexpr std::uint64_t kHalf = kSize / 2;
    constexpr std::uint64_t kCut = kHalf + 50000;
    constexpr long kTime = 1700000000;
    enum Validator { kSame, kChanged, kAbsent };
    const std::string root = ServedFolder(machine_, kSize);
    const std::string served = root + "/served.bin";
    const utimbuf times{kTime, kTime};
    ASSERT_EQ(::utime(served.c_str(), &times), 0);
    for (const bool length : {true, false}) {
        for (const Validator validator : {kSame, kChanged, kAbsent}) {
            for (const bool cut : {false, true}) {
                SCOPED_TRACE(std::string(length ? "SIZE" : "no SIZE") + ", time " +
                             (validator == kSame      ? "same"
                              : validator == kChanged ? "changed"
                                                      : "absent") +
                             (cut ? ", cut" : ", whole"));
                std::vector<std::string> args{"/usr/bin/python3",
                                              STRATHMERE_TEST_SUPPORT "/servers.py", "ftp", root};
                if (!length)
                    args.push_back("nosize");
                if (validator == kAbsent)
                    args.push_back("notime");
                if (cut)
                    args.push_back("cut=" + std::to_string(kCut));
                strathmere_test::ChildServer server(args);
                ASSERT_GT(server.port(), 0);
                const std::string url =
                    "ftp://127.0.0.1:" + std::to_string(server.port()) + "/served.bin";
                std::filesystem::remove_all(Downloads());
                std::filesystem::create_directories(Downloads());
                std::ofstream(Downloads() + "/served.bin.part", std::ios::binary)
                    << Pattern(0, kHalf);
                const std::string time = validator == kSame      ? std::to_string(kTime)
                                         : validator == kChanged ? std::to_string(kTime - 3600)
                                                                 : "";
                std::ofstream(Downloads() + "/served.bin.part.info")
                    << "url=" << url << "\nlast-modified=" << time << "\nsize=" << kSize << "\n";
                const std::int32_t id = Create(url, "served.bin", true);
                ASSERT_GT(id, 0);
                ASSERT_EQ(api_.start_task(id), 0);
                ASSERT_TRUE(WaitFor(id, {11, 12}));
                const Progress info = Info(id);
                // Another time starts over, and then nothing but SIZE tells where the file ends.
                const bool ends_with_what_came = cut && !length && validator == kChanged;
                if (cut && !ends_with_what_came) {
                    EXPECT_EQ(info.state, 12);
                    EXPECT_FALSE(std::filesystem::exists(Downloads() + "/served.bin"));
                } else {
                    const std::string expected = Pattern(0, cut ? kCut : kSize);
                    EXPECT_EQ(info.state, 11);
                    EXPECT_TRUE(ReadHostFile(Downloads() + "/served.bin") == expected);
                    EXPECT_EQ(info.file_size, expected.size());
                }
                ASSERT_EQ(api_.delete_task(id), 0);
            }
        }
    }
}

TEST_F(EngineTest, PeerIdIsStable) {
    char first[16], second[16];
    std::uint32_t size = 16;
    ASSERT_EQ(api_.get_peer_id(first, &size), 0);
    EXPECT_EQ(size, 16u);
    ASSERT_EQ(api_.get_peer_id(second, &size), 0);
    EXPECT_EQ(std::memcmp(first, second, 16), 0);
    size = 8;
    EXPECT_NE(api_.get_peer_id(first, &size), 0);
}

}  // namespace
