// Bodies a server codes though identity was asked: the file holds the resource as the server
// holds it, on a first answer and on a continue, coded or not, whatever the continue's answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "outside/strathmere/tests/support/child_server.h"
#include "outside/strathmere/tests/support/engine_fixture.h"

namespace {

using namespace strathmere_test;

constexpr std::uint64_t kSize = 256 << 10;

// A 200 of `wire` in `coding` (none when empty) with the given Content-Type (none when empty).
HttpTestServer::Reply Answer(const std::string& wire, const std::string& coding,
                             const std::string& type) {
    return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(wire.size()) +
            "\r\nAccept-Ranges: bytes\r\nETag: \"c1\"" +
            (coding.empty() ? "" : "\r\nContent-Encoding: " + coding) +
            (type.empty() ? "" : "\r\nContent-Type: " + type) + "\r\n\r\n" + wire};
}

// A 206 of `wire` from `from` to its end, labelled with `coding` (none when empty).
HttpTestServer::Reply Rest(const std::string& wire, std::uint64_t from, const std::string& coding) {
    return {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
            std::to_string(wire.size() - 1) + "/" + std::to_string(wire.size()) +
            "\r\nContent-Length: " + std::to_string(wire.size() - from) + "\r\nETag: \"c1\"" +
            (coding.empty() ? "" : "\r\nContent-Encoding: " + coding) + "\r\n\r\n" +
            wire.substr(from)};
}

// Every road of a coded body: the coding x what the name or type says x a first answer or a
// continue of what a first answer cut short left, answered by a 206 labelled or not.
TEST_F(EngineTest, CodedBodiesKeptAsSentOrDecodedAndNeverMixed) {
    const std::string body = Pattern(0, kSize);
    const std::string gzip = Gzip(body);
    const std::string deflate = Deflate(body);
    struct Case {
        const char* what;
        const char* name;
        const char* coding;
        const char* type;
        const std::string* wire;
        bool kept;       // the file holds the bytes as sent, else the decoded body
        bool continued;  // the first answer breaks off halfway, and the task is continued
        // The continue's answer to a range: a 206 labelled with this coding ("-": unlabelled).
        const char* rest = "-";
    } cases[] = {
        {"gzip of a .tar.gz", "pack.tar.gz", "gzip", "", &gzip, true, false},
        {"gzip of a .tgz", "pack.TGZ", "gzip", "", &gzip, true, false},
        {"x-gzip of a .gz", "pack.gz", "x-gzip", "", &gzip, true, false},
        {"gzip of a .svgz", "drawing.svgz", "gzip", "image/svg+xml", &gzip, true, false},
        {"gzip of a .emz", "drawing.EMZ", "gzip", "", &gzip, true, false},
        {"gzip of a .wmz", "drawing.wmz", "gzip", "", &gzip, true, false},
        {"gzip typed as gzip", "pack.bin", "gzip", "application/x-gzip; charset=binary", &gzip,
         true, false},
        {"gzip of another name and type", "page.bin", "gzip", "application/octet-stream", &gzip,
         false, false},
        {"gzip of no type", "page.bin", "gzip", "", &gzip, false, false},
        {"deflate of a .gz", "pack.gz", "deflate", "", &deflate, false, false},
        {"deflate typed as gzip", "pack.bin", "deflate", "application/gzip", &deflate, false,
         false},
        // Continued: a decoded partial file is never continued by a range.
        {"decoded, continue answered unlabelled", "page.bin", "gzip", "", &gzip, false, true},
        {"decoded, continue answered coded", "page.bin", "gzip", "", &gzip, false, true, "gzip"},
        {"decoded deflate, continued", "page.bin", "deflate", "", &deflate, false, true},
        // Kept as sent: the coded bytes are the file, and their ranges continue it.
        {"kept, continue answered coded", "pack.tar.gz", "gzip", "", &gzip, true, true, "gzip"},
        {"kept, continue answered unlabelled", "pack.tar.gz", "gzip", "", &gzip, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Downloads());
        const std::string& wire = *c.wire;
        HttpTestServer server([&](const std::string& request, int, int index) {
            const std::string range = Header(request, "Range");
            if (!range.empty() && range.rfind("bytes=", 0) == 0) {
                const std::uint64_t from = std::stoull(range.substr(6));
                if (from < wire.size())
                    return Rest(wire, from, c.rest == std::string("-") ? "" : c.rest);
            }
            HttpTestServer::Reply reply = Answer(wire, c.coding, c.type);
            if (c.continued && index == 0) {
                reply.bytes.resize(reply.bytes.size() - wire.size() / 2);
                reply.hang = true;
            }
            return reply;
        });
        std::int32_t id = Create(server.Url("/f"), c.name);
        ASSERT_GT(id, 0);
        if (c.continued) {
            ASSERT_EQ(api_.start_task(id), 0);
            ASSERT_TRUE(WaitDownloaded(id, kSize / 8));
            ASSERT_EQ(api_.stop_task(id), 0);
            ASSERT_EQ(api_.delete_task(id), 0);
            const std::string sidecar = ReadHostFile(Downloads() + "/" + c.name + ".part.info");
            EXPECT_EQ(sidecar.find("\ndecoded=1\n") != std::string::npos, !c.kept) << sidecar;
            id = Create(server.Url("/f"), c.name, true);
        }
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        ASSERT_EQ(Info(id).state, 11);
        const std::string got = ReadHostFile(Downloads() + "/" + c.name);
        EXPECT_TRUE(got == (c.kept ? wire : body)) << got.size();
        EXPECT_EQ(Info(id).file_size, c.kept ? wire.size() : body.size());
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.continued ? 2u : 1u);
        for (const std::string& request : requests)
            EXPECT_EQ(Header(request, "Accept-Encoding"), "identity");
        // A continue asks a range only of the bytes as sent.
        if (c.continued)
            EXPECT_EQ(Header(requests[1], "Range").empty(), !c.kept);
        ASSERT_EQ(api_.delete_task(id), 0);
    }
}

}  // namespace
