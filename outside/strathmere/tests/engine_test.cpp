// The download engine loaded by name as the download manager loads it, against loopback
// HTTP and FTP servers the tests start: transfers, limits, stops and continues.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "outside/strathmere/tests/support/child_server.h"
#include "outside/strathmere/tests/support/engine_fixture.h"
#include "platform/testing/hanging_lookup.h"
#include "platform/testing/pump.h"

namespace {

using namespace strathmere_test;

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
    // What tells the file complete stays until the task is deleted.
    EXPECT_TRUE(std::filesystem::exists(Downloads() + "/data.bin.part.info"));
    unsigned char gcid[20];
    EXPECT_NE(api_.get_task_gcid(id, gcid, 20), 0);
    // Deleting the task leaves the finished file alone; the id is then unknown.
    EXPECT_EQ(api_.delete_task(id), 0);
    EXPECT_FALSE(std::filesystem::exists(Downloads() + "/data.bin.part.info"));
    TaskInfo raw{};
    EXPECT_NE(api_.query_task_info(id, &raw), 0);
    EXPECT_NE(api_.start_task(id), 0);
    EXPECT_TRUE(std::filesystem::exists(Downloads() + "/data.bin"));
}

// The rate a limit keeps is measured by bench/strathmere_bench.cpp.
TEST_F(EngineTest, LimitedDownloadReportsSizeBeforeSuccessAndArrivesInParts) {
    constexpr std::uint64_t kSize = 512 << 10;
    constexpr std::uint32_t kLimitKib = 256;
    HttpTestServer server([&](const std::string& r, int, int) { return Serve(r, kSize); });
    ASSERT_EQ(api_.set_speed_limit(kLimitKib), 0);
    const std::int32_t id = Create(server.Url("/limited.bin"), "limited.bin");
    ASSERT_GT(id, 0);
    ASSERT_EQ(api_.start_task(id), 0);
    std::vector<std::int32_t> states;
    bool size_seen_running = false;
    bool part_seen_running = false;  // held back by the limit, the file arrives in parts
    ASSERT_TRUE(platform::testing::PumpUntil(
        [&] {
            const Progress info = Info(id);
            if (states.empty() || states.back() != info.state)
                states.push_back(info.state);
            const bool running = info.state == 1 || info.state == 2;
            size_seen_running |= running && info.file_size == kSize;
            part_seen_running |= running && info.bytes_received > 0 && info.bytes_received < kSize;
            return info.state >= 10;
        },
        30s));
    api_.cancel_speed_limit();
    EXPECT_EQ(states.back(), 11);
    for (std::size_t i = 0; i + 1 < states.size(); ++i) {
        EXPECT_TRUE(states[i] == 1 || states[i] == 2) << states[i];
    }
    EXPECT_TRUE(size_seen_running);
    EXPECT_TRUE(part_seen_running);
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

// The sidecar names the partial file the engine wrote: another file at its name (put in its
// place, or where it was removed, while no engine ran) is never continued, whether the
// continued task finds it when it is made or when it starts. It stays as put, and the download
// is fetched whole under a free name.
TEST_F(EngineTest, OnlyThePartialFileItsSidecarNamesIsContinued) {
    constexpr std::uint64_t kSize = 1 << 20;
    struct Road {
        const char* what;
        bool removed_first;  // nothing lies at the name for a while
        bool put_after_create;
    };
    for (const Road& road : {Road{"replaced", false, false}, Road{"removed, then put", true, false},
                             Road{"removed, then put after the task was made", true, true}}) {
        SCOPED_TRACE(road.what);
        std::filesystem::remove_all(Downloads());
        HttpTestServer server(HalfThenRest{kSize, false});
        const std::int32_t first = Create(server.Url("/resume.bin"), "resume.bin");
        ASSERT_GT(first, 0);
        ASSERT_EQ(api_.start_task(first), 0);
        ASSERT_TRUE(WaitDownloaded(first, kSize / 2));
        ASSERT_EQ(api_.stop_task(first), 0);
        ASSERT_EQ(api_.delete_task(first), 0);
        const std::string partial = Downloads() + "/resume.bin.part";
        EXPECT_NE(ReadHostFile(partial + ".info").find("\nfile="), std::string::npos);
        api_.uninit();
        const std::string users(kSize / 4, 'U');
        const auto put = [&] {
            std::ofstream(Downloads() + "/users", std::ios::binary) << users;
            std::filesystem::rename(Downloads() + "/users", partial);
        };
        if (road.removed_first)
            std::filesystem::remove(partial);
        if (!road.put_after_create)
            put();
        ASSERT_EQ(api_.init(nullptr), 0);
        const std::int32_t second = Create(server.Url("/resume.bin"), "resume.bin", true);
        ASSERT_GT(second, 0);
        if (road.put_after_create)
            put();
        ASSERT_EQ(api_.start_task(second), 0);
        ASSERT_TRUE(WaitFor(second, {11, 12}));
        EXPECT_EQ(Info(second).state, 11);
        EXPECT_EQ(Info(second).name, "resume (1).bin");
        EXPECT_TRUE(ReadHostFile(Downloads() + "/resume (1).bin") == Pattern(0, kSize));
        ASSERT_EQ(api_.delete_task(second), 0);
        EXPECT_TRUE(ReadHostFile(partial) == users);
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
        // Coding lines cost what a bounded list holds: more of them in the head than any
        // answer needs refuse it; trailer lines past the body leave it as it came.
        {"coding lines past any answer's need", false,
         [&](const std::string&) {
             std::string lines;
             for (int i = 0; i < 600; ++i) {
                 lines += "\r\nContent-Encoding: identity";
             }
             return Raw("HTTP/1.1 200 OK" + lines, first.body);
         },
         &first, 12, 1},
        {"chunked body with endless coding trailers", false,
         [&](const std::string&) {
             std::string trailers;
             for (int i = 0; i < 100000; ++i) {
                 trailers += "Content-Encoding: identity\r\nTransfer-Encoding: chunked\r\n";
             }
             std::string chunked = Chunked(first.body);
             chunked.resize(chunked.size() - 2);
             return HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                          chunked + trailers + "\r\n"};
         },
         &first, 11, 1},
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
    SidecarFile(Downloads() + "/long.bin.part.info") << "url=" << server.Url("/long.bin") << "\n";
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
