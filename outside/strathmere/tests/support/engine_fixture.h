// The download engine's test fixture and the loopback answers its tests serve: patterned
// files, ranges, codings and versions.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "outside/strathmere/tests/support/engine_library.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "utility/tests/support/http_test_server.h"

namespace strathmere_test {

using namespace std::chrono_literals;
using strathmere::TaskInfo;
using zu_test::HttpTestServer;

inline constexpr char kFolder[] = "C:\\downloads";

// Bytes whose every offset is told apart, so a resume at a wrong offset shows.
inline std::string Pattern(std::uint64_t from, std::uint64_t count) {
    std::string out(count, '\0');
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = from + i;
        out[i] = static_cast<char>(((at * 2654435761u) >> 13) ^ (at >> 9));
    }
    return out;
}

// Writes a sidecar as the engine writes one: the lines streamed in (any of url, referer, etag,
// last-modified, size, name and file, "key=value" each), put in the engine's order, with every
// line it always writes (empty, or a size of 0, when not given).
class SidecarFile {
  public:
    explicit SidecarFile(std::string path) : path_(std::move(path)) {}
    SidecarFile(const SidecarFile&) = delete;
    SidecarFile& operator=(const SidecarFile&) = delete;
    ~SidecarFile() {
        std::map<std::string, std::string> values;
        std::istringstream lines(text_.str());
        for (std::string line; std::getline(lines, line);) {
            const std::size_t equals = line.find('=');
            if (equals != std::string::npos)
                values[line.substr(0, equals)] = line.substr(equals + 1);
        }
        std::string text;
        for (const char* key : {"url", "referer", "etag", "last-modified"})
            text += std::string(key) + "=" + values[key] + "\n";
        text += "size=" + (values["size"].empty() ? std::string("0") : values["size"]) + "\n";
        for (const char* key : {"name", "file"}) {
            if (values.count(key) != 0)
                text += std::string(key) + "=" + values[key] + "\n";
        }
        std::ofstream(path_, std::ios::binary) << text;
    }
    template <class T>
    SidecarFile& operator<<(const T& value) {
        text_ << value;
        return *this;
    }

  private:
    std::string path_;
    std::ostringstream text_;
};

inline std::string Header(const std::string& request, const std::string& name) {
    const std::size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return {};
    const std::size_t start = at + name.size() + 4;
    return request.substr(start, request.find("\r\n", start) - start);
}

// Serves a patterned file of `size` bytes honouring "Range: bytes=N-" (206, Content-Range, 416)
// unless told to ignore it.
inline HttpTestServer::Reply Serve(const std::string& request, std::uint64_t size,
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

inline std::string Gzip(const std::string& data) {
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
inline std::string Deflate(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 6);
    out.resize(size);
    return out;
}

// A 200 whose body is `wire`, told honestly by its length, in the given coding.
inline HttpTestServer::Reply Coded(const Version& v, const std::string& coding,
                                   const std::string& wire) {
    return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(wire.size()) +
            "\r\nETag: " + v.etag + "\r\nContent-Encoding: " + coding + "\r\n\r\n" + wire};
}

// A whole answer of a version, its body given as it goes on the wire.
inline HttpTestServer::Reply Whole(const Version& v, const std::string& coding = {}) {
    const std::string body = coding == "gzip" ? Gzip(v.body) : v.body;
    return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nAccept-Ranges: bytes\r\nETag: " + v.etag +
            (coding.empty() ? "" : "\r\nContent-Encoding: " + coding) + "\r\n\r\n" + body};
}

// A 206 of the version's bytes [from, to) that tells `total` as the file's size.
inline HttpTestServer::Reply Part(const Version& v, std::uint64_t from, std::uint64_t to,
                                  std::uint64_t total, bool gzip = false) {
    const std::string bytes = v.body.substr(from, to - from);
    const std::string body = gzip ? Gzip(bytes) : bytes;
    return {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
            std::to_string(to - 1) + "/" + std::to_string(total) +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nETag: " + v.etag +
            (gzip ? "\r\nContent-Encoding: gzip" : "") + "\r\n\r\n" + body};
}

// An answer of the given head whose body is sent as it stands and told by its length.
inline HttpTestServer::Reply Raw(const std::string& head, const std::string& body) {
    return {head + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

// `data` in chunks of 8 KiB, ended properly.
inline std::string Chunked(const std::string& data) {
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
inline HttpTestServer::Reply Honour(const std::string& request, const Version& v) {
    const std::string range = Header(request, "Range");
    if (range.rfind("bytes=", 0) != 0)
        return Whole(v);
    const std::uint64_t from = std::stoull(range.substr(6));
    return Part(v, from, v.body.size(), v.body.size());
}

inline std::string Ascii(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text)
        out += static_cast<char>(c);  // the paths here are ASCII
    return out;
}

inline std::string ReadHostFile(const std::string& path) {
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

// A patterned file in a folder that a child server serves.
inline std::string ServedFolder(const platform::testing::ScopedMachine& machine,
                                std::uint64_t size) {
    const std::string root = machine.Folder() + "/served";
    std::filesystem::create_directories(root);
    std::ofstream(root + "/served.bin", std::ios::binary) << Pattern(0, size);
    return root;
}

}  // namespace strathmere_test
