// The URL library loaded by name, as the download manager loads it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "outside/strathmere/tests/support/engine_library.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "utility/tests/support/http_test_server.h"

namespace {

using namespace std::chrono_literals;
using ferrowin::UrlRecord;

std::string Field(std::uint32_t length, const char* text) {
    return std::string(text, length);
}

class UrlLibraryTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(api_.ok); }

    int Parse(const std::string& url, UrlRecord& record) {
        record = UrlRecord{};
        return api_.parse_url(url.c_str(), static_cast<std::uint32_t>(url.size()), &record);
    }
    std::string Rebuild(const UrlRecord& record) {
        char buffer[2048];
        std::uint32_t size = sizeof buffer;
        if (api_.url_info_to_str(buffer, &size, &record) != 0)
            return "<failed>";
        return std::string(buffer, size);
    }
    std::string FileName(const std::string& path) {
        char buffer[260];
        std::uint32_t size = sizeof buffer;
        if (api_.parse_filename(buffer, &size, path.c_str(), path.size()) == 0)
            return "<none>";
        return std::string(buffer, size);
    }

    platform::testing::ScopedMachine machine_;
    strathmere_test::HelperApi api_;
};

TEST_F(UrlLibraryTest, ParsesAndRebuilds) {
    struct Case {
        const char* url;
        const char* schema;
        const char* user;
        const char* password;
        const char* host;
        std::uint32_t port;
        const char* path;
        const char* rebuilt;  // null: the URL itself
    } cases[] = {
        {"http://example.com/a/b.zip?x=1#top", "http", "", "", "example.com", 80,
         "/a/b.zip?x=1#top", nullptr},
        {"HTTPS://Example.com:8443/x", "https", "", "", "Example.com", 8443, "/x",
         "https://Example.com:8443/x"},
        {"ftp://user:pa%40ss@files.example/pub/f.tar.gz", "ftp", "user", "pa%40ss", "files.example",
         21, "/pub/f.tar.gz", nullptr},
        {"http://[::1]:8080/v6", "http", "", "", "[::1]", 8080, "/v6", nullptr},
        {"http://host", "http", "", "", "host", 80, "", nullptr},
        {"http://host:80/default", "http", "", "", "host", 80, "/default", "http://host/default"},
        {"rtsp://media.example/s", "rtsp", "", "", "media.example", 0, "/s", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        UrlRecord record;
        ASSERT_EQ(Parse(c.url, record), 0);
        EXPECT_EQ(Field(record.schema_length, record.schema), c.schema);
        EXPECT_EQ(Field(record.user_length, record.user), c.user);
        EXPECT_EQ(Field(record.password_length, record.password), c.password);
        EXPECT_EQ(Field(record.host_length, record.host), c.host);
        EXPECT_EQ(std::uint32_t{record.port}, c.port);
        EXPECT_EQ(Field(record.path_length, record.path), c.path);
        EXPECT_EQ(Rebuild(record), c.rebuilt ? c.rebuilt : c.url);
    }
}

TEST_F(UrlLibraryTest, RefusesWhatDoesNotParseOrFit) {
    UrlRecord record;
    for (const std::string& url : std::initializer_list<std::string>{
             "", "example.com/x", "://x", "http://", "http://host:0/", "http://host:65536/",
             "http://host:8a/", "http://[::1/", "http://" + std::string(257, 'h') + "/",
             "http://host/" + std::string(1024, 'p')}) {
        EXPECT_NE(Parse(url, record), 0) << url;
    }
    // Exactly the room fits.
    EXPECT_EQ(Parse("http://" + std::string(256, 'h') + "/" + std::string(1023, 'p'), record), 0);

    // A record whose length runs past its room is refused; a small buffer gets the size.
    ASSERT_EQ(Parse("http://example.com/file", record), 0);
    char small[8];
    std::uint32_t size = sizeof small;
    EXPECT_NE(api_.url_info_to_str(small, &size, &record), 0);
    EXPECT_EQ(size, std::strlen("http://example.com/file") + 1);
    record.path_length = 2000;
    char buffer[4096];
    size = sizeof buffer;
    EXPECT_NE(api_.url_info_to_str(buffer, &size, &record), 0);
}

TEST_F(UrlLibraryTest, SchemesAndFileNames) {
    for (const auto& [url, supported] :
         std::initializer_list<std::pair<std::string, int>>{{"http://a/b", 1},
                                                            {"HTTPS://a/b", 1},
                                                            {"ftp://a/b", 1},
                                                            {"file:///etc/x", 0},
                                                            {"javascript:alert(1)", 0},
                                                            {"ftps://a/b", 0},
                                                            {"a/b", 0}}) {
        EXPECT_EQ(api_.is_support_schema(url.c_str(), url.size()), supported) << url;
    }
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {
        {"http://host/dir/setup%20v2.exe?token=1#x", "setup v2.exe"},
        {"http://host/a%2F..%2F..%5Cb.bin", "a....b.bin"},
        {"http://host/v1..2.zip", "v1..2.zip"},
        {"http://host/Wait...%20what.bin", "Wait... what.bin"},
        {"http://host/dir/", "<none>"},
        {"http://host", "<none>"},
        {"ftp://host/pub/..", "<none>"},
        {"C:\\downloads\\report.pdf", "report.pdf"},
        {"http://host/con:tr<o>l|*?.txt", "control"},
        {"http://host/trailing...", "trailing"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileName(c.path), c.name) << c.path;
    }
    char tiny[4];
    std::uint32_t size = sizeof tiny;
    EXPECT_EQ(api_.parse_filename(tiny, &size, "http://h/long.bin", 17), 0);
}

// The temporary files the engine leaves for a stopped download are the ones the library
// finds and deletes.
TEST_F(UrlLibraryTest, TempFilesAgreeWithTheEngine) {
    strathmere_test::EngineApi engine;
    ASSERT_TRUE(engine.ok);
    ASSERT_EQ(engine.init(nullptr), 0);
    constexpr std::size_t kHalf = 100000;
    zu_test::HttpTestServer server([](const std::string&, int, int) {
        zu_test::HttpTestServer::Reply reply{"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" +
                                             std::string(kHalf, 'a')};
        reply.hang = true;
        return reply;
    });
    const std::string url = server.Url("/t.bin");
    const char folder[] = "C:\\dl";
    std::int32_t id = -12;
    ASSERT_EQ(engine.create_new_task(url.c_str(), url.size(), "", 0, nullptr, 0, folder, 5, "t.bin",
                                     5, &id),
              0);
    ASSERT_EQ(engine.start_task(id), 0);
    ASSERT_TRUE(platform::testing::PumpUntil(
        [&] {
            strathmere::TaskInfo info{};
            engine.query_task_info(id, &info);
            return info.bytes_downloaded >= kHalf;
        },
        30s));
    ASSERT_EQ(engine.stop_task(id), 0);
    ASSERT_EQ(engine.uninit(), 0);

    const std::string target = "C:\\dl\\t.bin";
    EXPECT_EQ(api_.is_tempfile_exist(target.c_str(), target.size()), 1);
    EXPECT_EQ(api_.is_tempfile_exist("C:\\dl\\other.bin", 16), 0);
    const std::string host = machine_.DriveC() + "/dl/t.bin";
    EXPECT_EQ(std::filesystem::file_size(host + ".part"), kHalf);
    std::ifstream sidecar(host + ".part.info");
    std::string first_line;
    std::getline(sidecar, first_line);
    EXPECT_EQ(first_line, "url=" + url);
    EXPECT_EQ(api_.delete_tempfile(target.c_str(), target.size()), 0);
    EXPECT_EQ(api_.is_tempfile_exist(target.c_str(), target.size()), 0);
    EXPECT_FALSE(std::filesystem::exists(host + ".part"));
    EXPECT_FALSE(std::filesystem::exists(host + ".part.info"));
}

}  // namespace
