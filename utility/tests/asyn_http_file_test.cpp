// File downloads through a temporary file, against scripted loopback servers.
#include "utility/asyn_http_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/testing/file_faults.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "utility/error.h"
#include "utility/tests/support/http_test_server.h"

using namespace std::chrono_literals;
using platform::testing::PumpUntil;
using zu_test::HttpTestServer;
namespace net = zu::win32::net;

namespace {

// Counts end events and keeps the fields of the last one. Both events call Release, so a download
// held in `owned` is deleted by the receiver inside its own event.
class Recorder : public net::asyn_http_file_event {
  public:
    int finished = 0;
    // The starting value 99 marks that no ready event came, which the error cases expect. The
    // tests show 0 when the file was written, 1 on Not Modified, and 2 when the download failed
    // but an earlier copy stayed.
    std::uint32_t outcome = 99;
    std::uint32_t error = 0;
    std::string url;
    std::wstring path;
    net::asyn_http_file* owned = nullptr;  // deleted inside the event when set

    std::uint32_t on_file_ready(std::uint32_t, const std::string& u, const std::wstring& p,
                                std::uint32_t o) override {
        ++finished;
        url = u;
        path = p;
        outcome = o;
        Release();
        return 0;
    }
    std::uint32_t on_file_error(std::uint32_t, const std::string& u, std::uint32_t code) override {
        ++finished;
        url = u;
        error = code;
        Release();
        return 0;
    }

  private:
    // Nulling the pointer after the delete lets the test's wait on owned == nullptr end, and a
    // later event then deletes nothing.
    void Release() {
        delete owned;
        owned = nullptr;
    }
};

// Builds a scripted reply from its raw bytes. `close` has the server drop the connection after
// sending them, which is how short bodies are made to end early.
HttpTestServer::Reply Send(std::string bytes, bool close = false) {
    HttpTestServer::Reply reply;
    reply.bytes = std::move(bytes);
    reply.close = close;
    return reply;
}

class AsynHttpFileTest : public ::testing::Test {
  protected:
    // Winsock is started for each test, and C:\dl is made on the scoped machine so the target's
    // directory exists.
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        std::filesystem::create_directories(machine_.DriveC() + "/dl");
    }
    void TearDown() override { WSACleanup(); }

    // Host maps a name to its path on the host, while Target is the same file as the download
    // names it.
    std::string Host(const char* name) const { return machine_.DriveC() + "/dl/" + name; }
    static std::wstring Target() { return L"C:\\dl\\file.bin"; }
    std::string Read(const char* name) const {
        std::ifstream in(Host(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void Write(const char* name, const std::string& text) const {
        std::ofstream(Host(name), std::ios::binary) << text;
    }
    bool Exists(const char* name) const { return std::filesystem::exists(Host(name)); }
    // A temporary file of the download stands beside the target ("file.bin.<unique>.tmp").
    bool TemporaryExists() const {
        for (const auto& entry : std::filesystem::directory_iterator(machine_.DriveC() + "/dl")) {
            const std::string name = entry.path().filename().string();
            // A length above 13 requires something between "file.bin." (9 characters) and ".tmp"
            // (4). The planted 12-character "file.bin.tmp" therefore does not count, but a name
            // like "file.bin.X.tmp" (14) does.
            if (name.size() > 13 && name.rfind("file.bin.", 0) == 0 &&
                name.compare(name.size() - 4, 4, ".tmp") == 0) {
                return true;
            }
        }
        return false;
    }

    // One download of `path` on `server` into the target; waits for its event.
    void Download(net::asyn_http_file& file, Recorder& recorder, const std::string& url) {
        // Taking the count before the request lets the wait tell this download's event from an
        // earlier one on the same recorder.
        const int before = recorder.finished;
        // The download uses request id 5 and no extra headers.
        ASSERT_TRUE(file.request_file(5, url, {}, Target()));
        EXPECT_TRUE(file.is_requesting());
        // PumpUntil keeps going until the predicate holds or five seconds pass, and a timeout
        // fails the test.
        ASSERT_TRUE(PumpUntil([&] { return recorder.finished > before; }, 5s));
        EXPECT_EQ(recorder.url, url);
    }

    platform::testing::ScopedMachine machine_;
};

TEST_F(AsynHttpFileTest, DownloadsThenKeepsTheFileOnNotModified) {
    // The server answers 304 whenever If-Modified-Since is present. The second download, made once
    // the file exists, must therefore send that header, and outcome 1 leaves the file untouched.
    HttpTestServer server([](const std::string& request, int, int) {
        if (request.find("If-Modified-Since: ") != std::string::npos) {
            return Send("HTTP/1.1 304 Not Modified\r\n\r\n");
        }
        return Send("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\ncontent");
    });
    Recorder recorder;
    net::asyn_http_file file(&recorder);
    Download(file, recorder, server.Url("/f"));
    EXPECT_EQ(recorder.outcome, 0u);
    EXPECT_EQ(recorder.path, Target());
    EXPECT_EQ(Read("file.bin"), "content");
    EXPECT_FALSE(TemporaryExists());
    EXPECT_FALSE(file.is_requesting());

    Download(file, recorder, server.Url("/f"));
    EXPECT_EQ(recorder.outcome, 1u);
    EXPECT_EQ(Read("file.bin"), "content");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first request is made with no file on disk and carries no date header.
    EXPECT_EQ(requests[0].find("If-Modified-Since"), std::string::npos);
    // "Day, DD Mon YYYY HH:MM:SS GMT"
    const std::size_t at = requests[1].find("If-Modified-Since: ");
    ASSERT_NE(at, std::string::npos);
    // 19 is the length of "If-Modified-Since: ", and the value runs up to the CR. The form "Day,
    // DD Mon YYYY HH:MM:SS GMT" is 29 characters, with the comma at index 3.
    const std::string date = requests[1].substr(at + 19, requests[1].find('\r', at) - at - 19);
    EXPECT_EQ(date.size(), 29u) << date;
    EXPECT_EQ(date.substr(date.size() - 4), " GMT");
    EXPECT_EQ(date[3], ',');
}

// Entries planted at names a temporary file could have had never take the download.
TEST_F(AsynHttpFileTest, PlantedEntriesBesideTheTargetNeverTakeTheWrite) {
    // A link at the target itself is replaced, never written through, whatever the body holds.
    for (const std::string body : {"content", ""}) {
        SCOPED_TRACE(body.empty() ? "empty body" : "body");
        // The directory is emptied for each case, so each case starts with only the entries
        // planted below.
        std::filesystem::remove_all(machine_.DriveC() + "/dl");
        std::filesystem::create_directories(machine_.DriveC() + "/dl");
        HttpTestServer server([&](const std::string&, int, int) {
            return Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body);
        });
        Write("other", "other's");
        Write("victim", "victim's");
        // file.bin.tmp and file.bin.part stand at plausible temporary names, and file.bin is a
        // link to victim. Afterward file.bin must be a regular file holding the body, while both
        // link targets keep their text.
        std::filesystem::create_symlink(Host("other"), Host("file.bin.tmp"));
        std::filesystem::create_symlink(Host("victim"), Host("file.bin"));
        Write("file.bin.part", "planted");
        Recorder recorder;
        net::asyn_http_file file(&recorder);
        Download(file, recorder, server.Url("/f"));
        EXPECT_EQ(recorder.outcome, 0u);
        EXPECT_FALSE(std::filesystem::is_symlink(Host("file.bin")));
        EXPECT_EQ(Read("file.bin"), body);
        EXPECT_EQ(Read("other"), "other's");
        EXPECT_EQ(Read("victim"), "victim's");
        EXPECT_TRUE(std::filesystem::is_symlink(Host("file.bin.tmp")));
        EXPECT_EQ(Read("file.bin.part"), "planted");
        // Five entries are expected: other, victim, the file.bin.tmp link, the new file.bin and
        // file.bin.part.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator(machine_.DriveC() + "/dl")) {
            ++entries;
        }
        EXPECT_EQ(entries, 5u);  // no temporary file left behind
    }
}

// The chunked reply is reassembled from chunks of 3 and 2 bytes into "newer". The zero-length
// reply still replaces the old three-byte file with an empty one rather than keeping "old".
TEST_F(AsynHttpFileTest, ChunkedAndEmptyBodiesReplaceTheFile) {
    struct Case {
        const char* reply;
        const char* content;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nnew\r\n2\r\ner\r\n0\r\n\r\n",
         "newer"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        Write("file.bin", "old");
        HttpTestServer server([&](const std::string&, int, int) { return Send(c.reply); });
        Recorder recorder;
        net::asyn_http_file file(&recorder);
        Download(file, recorder, server.Url("/f"));
        EXPECT_EQ(recorder.outcome, 0u);
        EXPECT_TRUE(Exists("file.bin"));
        EXPECT_EQ(Read("file.bin"), c.content);
        EXPECT_FALSE(TemporaryExists());
    }
}

TEST_F(AsynHttpFileTest, FailuresKeepTheEarlierFileWhole) {
    struct Case {
        const char* name;
        std::string reply;
        bool earlier_copy;
        std::uint32_t outcome;  // 99: an error is reported
        std::uint32_t error;
    };
    // The sized cases announce 100 bytes but send 7 before the close. In the chunked case the
    // chunk "ab" is followed by "!" where CRLF belongs. A 404 is reported as an error whose code
    // is the status, even with a copy on disk.
    const Case cases[] = {
        {"broken body, earlier copy", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", true,
         2, 0},
        {"broken body, no copy", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", false, 99,
         zu::error::connection_closed_gracefully},
        {"not found, earlier copy", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", true,
         99, 404},
        {"bad chunk, earlier copy", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab!",
         true, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file first gives the no-copy cases a clean start; filesystem::remove just
        // returns false when nothing is there.
        std::filesystem::remove(Host("file.bin"));
        if (c.earlier_copy) {
            Write("file.bin", "earlier");
        }
        HttpTestServer server([&](const std::string&, int, int) { return Send(c.reply, true); });
        Recorder recorder;
        net::asyn_http_file file(&recorder);
        Download(file, recorder, server.Url("/f"));
        EXPECT_EQ(recorder.outcome, c.outcome);
        EXPECT_EQ(recorder.error, c.error);
        EXPECT_EQ(Exists("file.bin"), c.earlier_copy);
        if (c.earlier_copy) {
            EXPECT_EQ(Read("file.bin"), "earlier");
        }
        EXPECT_FALSE(TemporaryExists());
    }
}

TEST_F(AsynHttpFileTest, ConnectionFailureReportsTheEarlierCopy) {
    // The server is built and destroyed inside the block, so its port is known but nothing listens
    // on it, and the connection is refused.
    std::uint16_t port;
    {
        HttpTestServer gone([](const std::string&, int, int) { return Send(""); });
        port = gone.port();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/f";
    Recorder recorder;
    net::asyn_http_file file(&recorder);
    Download(file, recorder, url);
    // With no file on disk the refusal arrives as an error carrying the Winsock code. Once an
    // earlier copy exists, the same failure becomes outcome 2 instead.
    EXPECT_EQ(recorder.error, static_cast<std::uint32_t>(WSAECONNREFUSED));

    Write("file.bin", "earlier");
    Download(file, recorder, url);
    EXPECT_EQ(recorder.outcome, 2u);
    EXPECT_EQ(Read("file.bin"), "earlier");
}

TEST_F(AsynHttpFileTest, FailedReplaceKeepsTheEarlierFile) {
    Write("file.bin", "earlier");
    // A read-only target cannot be replaced.
    ASSERT_TRUE(SetFileAttributesW(Target().c_str(), FILE_ATTRIBUTE_READONLY));
    HttpTestServer server([](const std::string&, int, int) {
        return Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nnewer");
    });
    Recorder recorder;
    net::asyn_http_file file(&recorder);
    Download(file, recorder, server.Url("/f"));
    EXPECT_EQ(recorder.error, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Read("file.bin"), "earlier");
    EXPECT_FALSE(TemporaryExists());
    SetFileAttributesW(Target().c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(AsynHttpFileTest, FullDiskAtTheMoveKeepsTheEarlierFile) {
    Write("file.bin", "earlier");
    HttpTestServer server([](const std::string&, int, int) {
        return Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nnewer");
    });
    Recorder recorder;
    net::asyn_http_file file(&recorder);
    // Fails the first Move under C:\dl with ERROR_DISK_FULL. Left() reaching 0 shows that the
    // download did attempt that move.
    platform::testing::ScopedFileFaults faults(
        std::wstring(L"C:\\dl"), platform::testing::FileOperation::Move, 1, ERROR_DISK_FULL);
    Download(file, recorder, server.Url("/f"));
    EXPECT_EQ(faults.Left(), 0);
    EXPECT_EQ(recorder.error, static_cast<std::uint32_t>(ERROR_DISK_FULL));
    EXPECT_EQ(Read("file.bin"), "earlier");
    EXPECT_FALSE(TemporaryExists());
}

TEST_F(AsynHttpFileTest, RefusesBadArgumentsAndASecondDownload) {
    Recorder recorder;
    net::asyn_http_file file(&recorder);
    // An empty URL, an empty target and a non-http scheme are each refused at the call, and
    // nothing starts.
    EXPECT_FALSE(file.request_file(1, "", {}, Target()));
    EXPECT_FALSE(file.request_file(1, "http://127.0.0.1:1/", {}, L""));
    EXPECT_FALSE(file.request_file(1, "ftp://127.0.0.1/", {}, Target()));
    EXPECT_FALSE(file.is_requesting());

    HttpTestServer server([](const std::string&, int, int) {
        HttpTestServer::Reply reply;
        reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf!";
        // `hang` keeps the connection open after 5 of the 10 announced bytes, so the download
        // stays in progress.
        reply.hang = true;
        return reply;
    });
    ASSERT_TRUE(file.request_file(1, server.Url("/f"), {}, Target()));
    // A second request_file is refused while one runs, even under another id.
    EXPECT_FALSE(file.request_file(2, server.Url("/f"), {}, Target()));
    // Waiting for the temporary file shows that the partial body was being written before close.
    ASSERT_TRUE(PumpUntil([&] { return TemporaryExists(); }, 5s));
    file.close();  // stops without an event and removes the partial file
    EXPECT_FALSE(TemporaryExists());
    EXPECT_FALSE(file.is_requesting());
    EXPECT_EQ(recorder.finished, 0);
}

TEST_F(AsynHttpFileTest, ReceiverMayDeleteTheDownloadInsideItsEvent) {
    struct Case {
        const char* reply;
        bool close;
    };
    // The five replies end in turn as written, not modified, server error, broken sized body and a
    // chunk size that is not a number. Each end reaches one event that deletes the download.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndata", false},  // ready
        {"HTTP/1.1 304 Not Modified\r\n\r\n", false},                 // ready, nothing written
        {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", false},    // error
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nda", true},     // broken
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nq\r\n", true},  // malformed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        HttpTestServer server([&](const std::string&, int, int) { return Send(c.reply, c.close); });
        Recorder recorder;
        // The download is held through recorder.owned rather than on the stack, because the event
        // deletes it.
        recorder.owned = new net::asyn_http_file(&recorder);
        ASSERT_TRUE(recorder.owned->request_file(9, server.Url("/f"), {}, Target()));
        ASSERT_TRUE(PumpUntil([&] { return recorder.owned == nullptr; }, 5s));
        EXPECT_EQ(recorder.finished, 1);
        EXPECT_FALSE(TemporaryExists());
    }
}

}  // namespace
