// A 256 MiB file served by a loopback server thread, downloaded through asyn_http_file (the
// UI thread pumping its messages) and by libcurl into a file beside it, in the same run.
// The ratio of their times is printed at the end. BM_ParseChunked feeds the response parser
// 1 MiB of body cut into chunks of 1 byte or 16 KiB, 40 KiB at a time as the socket reads:
// its time and held_KB (what the parse state and response hold at the end besides the body)
// should not grow with the chunk count.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "bench/ratio_reporter.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"
#include "utility/asyn_http_file.h"
#include "utility/http_message.h"
#include "utility/tests/support/http_test_server.h"

namespace {

constexpr std::uint64_t kFileSize = 256ull << 20;

// Set by main before any benchmark runs and cleared before the server it points to is destroyed;
// both downloads build their URL from it.
zu_test::HttpTestServer* g_server = nullptr;
// The downloader is asked to write C:\asyn.bin, and the result is checked at g_folder +
// "/asyn.bin", so this folder is where drive C paths land.
std::string g_folder;  // host folder of drive C

// Collects the completion callback. The done flag ends the pump loop. Outcome starts at 99, so it
// stays nonzero unless on_file_ready runs, and an error callback then fails the outcome check.
class Waiter : public zu::win32::net::asyn_http_file_event {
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

void BM_AsynHttpFileDownload(benchmark::State& state) {
    Waiter waiter;
    // One downloader serves every iteration and holds the waiter's address. Resetting the waiter
    // by assignment keeps that address valid.
    zu::win32::net::asyn_http_file file(&waiter);
    for (auto _ : state) {
        // Deleting the previous output and resetting the waiter are kept out of the timed region.
        state.PauseTiming();
        std::filesystem::remove(g_folder + "/asyn.bin");
        waiter = Waiter{};
        state.ResumeTiming();
        // A false return means no request was started, so no callback would ever end the pump
        // below.
        if (!file.request_file(1, g_server->Url("/file.bin"), {}, L"C:\\asyn.bin")) {
            state.SkipWithError("request refused");
            return;
        }
        // The callbacks arrive through messages pumped on this thread. If the limit passes with no
        // callback, outcome is still 99 and the check below skips the run.
        platform::testing::PumpUntil([&] { return waiter.done; }, std::chrono::minutes(5));
        if (waiter.outcome != 0 ||
            std::filesystem::file_size(g_folder + "/asyn.bin") != kFileSize) {
            state.SkipWithError("download failed");
            return;
        }
    }
    // Bytes processed are iterations × 268,435,456, the value of 256 << 20, so the report shows
    // throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// This is the libcurl write callback. It returns the bytes written, and a count short of size ×
// count makes libcurl end the transfer with a write error.
std::size_t WriteToFile(char* data, std::size_t size, std::size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

void BM_CurlDownload(benchmark::State& state) {
    for (auto _ : state) {
        const std::string path = g_folder + "/curl.bin";
        std::FILE* out = std::fopen(path.c_str(), "wb");
        // Creating the handle, the transfer and closing the file are all timed. Only the removal
        // below is paused.
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, g_server->Url("/file.bin").c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFile);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
        const CURLcode result = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        std::fclose(out);
        if (result != CURLE_OK || std::filesystem::file_size(path) != kFileSize) {
            state.SkipWithError("curl download failed");
            return;
        }
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// What a response keeps per chunk, for builds whose response has such records.
template <typename Response>
std::size_t ChunkRecordBytes(const Response& response) {
    if constexpr (requires { response.chunks; }) {
        // Capacity rather than size counts storage the vector has reserved but not filled.
        return response.chunks.capacity() * sizeof response.chunks[0];
    } else {
        return 0;
    }
}

void BM_ParseChunked(benchmark::State& state) {
    const auto chunk = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t kBody = 1 << 20;
    // Each chunk is a hex size line, the data and CRLF. At 16384 the size line is "4000" and there
    // are 64 chunks. At 1 each chunk takes 6 bytes on the wire, so the wire is about 6 MiB for
    // 1,048,576 chunks.
    std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    char line[32];
    // Both registered arguments divide 1 MiB exactly, so exactly kBody body bytes are sent.
    for (std::size_t sent = 0; sent < kBody; sent += chunk) {
        std::snprintf(line, sizeof line, "%zx\r\n", chunk);
        wire += line + std::string(chunk, 'x') + "\r\n";
    }
    wire += "0\r\n\r\n";
    std::size_t held = 0;
    for (auto _ : state) {
        // A fresh parse state and response each iteration means held measures one whole parse.
        zu::win32::net::http_parse_state parse;
        zu::win32::net::http_response response;
        std::string piece;
        std::size_t body = 0;
        std::uint32_t code = 0;
        // The 40960-byte slices cut through size lines and data at arbitrary points, so the parser
        // must carry partial state between calls. Piece receives only the body bytes decoded by
        // each call.
        for (std::size_t at = 0; at < wire.size(); at += 40960) {
            piece.clear();
            const std::size_t length = std::min<std::size_t>(40960, wire.size() - at);
            code = zu::win32::net::parse_http_response(parse, response, wire.data() + at, length,
                                                       piece);
            body += piece.size();
        }
        // Only the code from the final call is checked, together with the total decoded body
        // length.
        if (code != 0 || body != kBody) {
            state.SkipWithError("parse failed");
            return;
        }
        // Held is overwritten each iteration, so the counter reports the last parse.
        held = parse.buffer.capacity() + sizeof response;
        held += ChunkRecordBytes(response);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
    state.counters["held_KB"] = static_cast<double>(held) / 1024;
}

BENCHMARK(BM_ParseChunked)->Arg(1)->Arg(16384)->Unit(benchmark::kMillisecond);
// Real time is used because the transfer runs on other threads. The names main looks up come from
// these settings.
BENCHMARK(BM_AsynHttpFileDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    platform::testing::ScopedMachine machine;
    g_folder = machine.DriveC();
    std::filesystem::create_directories(g_folder);
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Every request gets the same reply, whatever its arguments: a header with Content-Length,
    // then kFileSize filler bytes.
    zu_test::HttpTestServer server([](const std::string&, int, int) {
        zu_test::HttpTestServer::Reply reply;
        reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kFileSize) +
                      "\r\nContent-Type: application/octet-stream\r\n\r\n";
        reply.filler = kFileSize;
        return reply;
    });
    g_server = &server;

    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These names must match what the registrations produce: the name, then "iterations:3", then
    // "real_time".
    const char* ours = "BM_AsynHttpFileDownload/iterations:3/real_time";
    const char* reference = "BM_CurlDownload/iterations:3/real_time";
    // Either entry is absent when a benchmark filter excluded that run.
    if (reporter.times.count(ours) != 0 && reporter.times.count(reference) != 0) {
        std::printf("asyn_http_file / curl time = %.2f (goal <= 1.10)\n",
                    reporter.times[ours] / reporter.times[reference]);
    }
    g_server = nullptr;
    curl_global_cleanup();
    WSACleanup();
    return 0;
}
