// The download engine loaded by name as the download manager loads it, against loopback
// HTTP and HTTPS servers the tests start: what it refuses, the names it writes under, what it
// sends and what it logs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "outside/strathmere/tests/support/child_server.h"
#include "outside/strathmere/tests/support/engine_fixture.h"
#include "platform/testing/pump.h"

namespace {

using namespace strathmere_test;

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
        // A control character cannot stand in a file name on the target system.
        {"http://127.0.0.1/x", "f\nsize=0.bin"},
        {"http://127.0.0.1/x", "f\r.bin"},
        {"http://127.0.0.1/x", "f\t.bin"},
        {"http://127.0.0.1/x", "f\x1f.bin"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Create(c.url, c.name), -strathmere::kRefused) << c.url << " " << c.name;
    }
    // A derived name loses what would leave the folder, and keeps its dots.
    const std::int32_t id = Create("http://127.0.0.1/a%2F..%2F..%5Cb.bin?x=1", "");
    ASSERT_GT(id, 0);
    const Progress info = Info(id);
    EXPECT_EQ(info.name, "a....b.bin");
    EXPECT_EQ(api_.set_file_name(id, "..", 2), strathmere::kRefused);
    EXPECT_EQ(api_.set_file_name(id, "a\\b", 3), strathmere::kRefused);
    EXPECT_EQ(api_.set_file_name(id, "a\nb", 3), strathmere::kRefused);
    EXPECT_EQ(api_.set_complete_file_name(id, "a\nb", 3), strathmere::kRefused);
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
                : "url=" + (*c.made_from != 0 ? std::string(c.made_from) : server.Url("/f")) +
                      "\nreferer=\netag=\nlast-modified=\nsize=0\n";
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
    const std::string cookie = "session=c00kieval; theme=dark; l0neval";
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
    EXPECT_NE(log.find("set_cookie id=" + std::to_string(id) + " names=session,theme,***"),
              std::string::npos);
    // Neither the proxy's login (its user name, a login in its server's text) nor a cookie's
    // value is logged.
    strathmere::ProxyRecord inline_login = record;
    const std::string server = "lg1n:pr0xpw@127.0.0.1";
    std::strcpy(inline_login.server, server.c_str());
    inline_login.server_length = static_cast<std::uint32_t>(server.size());
    ASSERT_EQ(api_.set_proxy_info(id, 3, &inline_login), 0);
    const std::string logged = ReadHostFile(TempFolder() + "/Strathmere.log");
    for (const char* secret : {"agent", "s3cr3tpw", "c00kieval", "l0neval", "lg1n", "pr0xpw"})
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    EXPECT_NE(logged.find("127.0.0.1:" + std::to_string(proxy.port()) + " user=***"),
              std::string::npos);
}

// A caller's referer or cookie holding a line break (CR, LF, both, or with a NUL) never adds a
// header of its own to the request.
TEST_F(EngineTest, ACallersTextNeverAddsAHeader) {
    HttpTestServer server([](const std::string&, int, int) {
        return HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
    });
    const std::string breaks[] = {"\n", "\r", "\r\n", std::string("\0\r\n", 3)};
    int n = 0;
    for (const std::string& cut : breaks) {
        SCOPED_TRACE(n);
        const std::string name = "h" + std::to_string(++n) + ".bin";
        const std::int32_t id = Create(server.Url("/" + name), name, false,
                                       "http://ref.example/a" + cut + "X-Made-Ref: 1");
        ASSERT_GT(id, 0);
        const std::string cookie = "a=b" + cut + "X-Made-Cookie: 2";
        ASSERT_EQ(api_.set_cookie(id, cookie.c_str(), cookie.size()), 0);
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        const std::string request = server.requests().back();
        EXPECT_EQ(request.find("\nX-Made"), std::string::npos) << request;
        EXPECT_EQ(request.find("\rX-Made"), std::string::npos) << request;
        EXPECT_NE(Header(request, "Referer").find("X-Made-Ref: 1"), std::string::npos) << request;
    }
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
    std::vector<std::string> secrets = {"T0KEN1", "T0KEN2", "T0KEN3", "T0KEN4", "us3r", "pa55"};
    // A reader's other roads to the same authority, as URL (a create the engine refuses too)
    // and referer at create and at a URL change: no slash after a special scheme, tab or line
    // breaks among the slashes or between them and the scheme, a leading blank.
    for (const char* form :
         {"http:", "http:/\t/", "http:/\n/", "http:/\r\n/", "http:\t//", " https:", "FTP:"}) {
        const std::string secret = "S3CRET" + std::to_string(secrets.size());
        secrets.push_back(secret);
        const std::string other = form + secret + ":x@files.example/f.bin";
        Create(other, "h.bin");
        Create(base, "h.bin", false, other);
        api_.update_datafile(folder.c_str(), folder.size(), other.c_str(), other.size(),
                             other.c_str(), other.size());
    }
    const std::string log = ReadHostFile(TempFolder() + "/Strathmere.log");
    ASSERT_NE(log.find("create_continued_task"), std::string::npos);
    ASSERT_NE(log.find("notify_del_uncomp_task"), std::string::npos);
    for (const std::string& secret : secrets) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
    }
    EXPECT_NE(log.find("http://***@ref.example/p"), std::string::npos) << log;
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

}  // namespace
