// The catalogue-update download of a 50 MB zip of catalogue rows: from the request until the
// Lua function is told the unpacked folder (download, then unpack), against the command-line
// curl and unzip on the same file from the same loopback server. The ratio is printed at the
// end; the goal is at most 1.5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "bench/ratio_reporter.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"
#include "softmgr/config_file_downloader.h"
#include "softmgr/software_update_db_downloader.h"
#include "storage/import/tests/zip_writer.h"
#include "utility/tests/support/http_test_server.h"
#include "zulrt.h"

namespace {

// 50 << 20 = 52428800 bytes.
constexpr std::size_t kZipBytes = 50u << 20;

// Shared between main and the benchmarks: main fills them before any benchmark runs, and the
// server's reply reads g_zip.
zu_test::HttpTestServer* g_server = nullptr;
std::string g_folder;  // host folder of drive C
std::string g_zip;     // the served archive
lua_State* g_lua = nullptr;

// Rows shaped like the catalogue's exports, with fields random enough that deflate keeps
// them near their size.
std::string CatalogueRows(std::size_t bytes, std::uint64_t seed) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string text;
    text.reserve(bytes + 256);
    std::uint64_t state = seed;
    for (std::uint64_t row = 1; text.size() < bytes; ++row) {
        text += std::to_string(row) + "\t" + std::to_string(100000 + row) + "\t";
        for (int i = 0; i < 96; ++i) {
            // A 64-bit linear congruential step; only bits from 33 up pick the letter, since the
            // low bits of such a generator repeat quickly.
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            text += kLetters[(state >> 33) % 62];
            if (i % 24 == 23) {
                text += '\t';
            }
        }
        text += "\t1.0." + std::to_string(row % 97) + "$$$\n";
    }
    return text;
}

bool MakeZip() {
    storage::testing::ZipEntries entries;
    // Five files of the update; their deflated sizes add up to about 50 MB.
    for (int i = 0; i < 5; ++i) {
        // Each part holds 52428800 / 5 * 100 / 70 = 14979657 bytes of text, sized so that if
        // deflate keeps about 70% the five parts come to about kZipBytes.
        entries.emplace_back("insert_part" + std::to_string(i) + ".txt",
                             CatalogueRows(kZipBytes / 5 * 100 / 70, 7 + i));
    }
    if (!storage::testing::WriteZip(L"C:\\source.zip", entries)) {
        return false;
    }
    // WriteZip wrote through drive C, which is g_folder on the host; the archive is read into
    // memory and the file removed, so the server's copy is the only one.
    std::ifstream in(g_folder + "/source.zip", std::ios::binary);
    g_zip.assign(std::istreambuf_iterator<char>(in), {});
    std::filesystem::remove(g_folder + "/source.zip");
    return !g_zip.empty();
}

void BM_UpdateDbDownload(benchmark::State& state) {
    CConfigFileDownloader downloader;
    CSoftwareUpdateDBDownloader updater(&downloader, L"C:\\Temp\\");
    // answer stores its first argument in the global told, which stays nil until the downloader
    // calls back.
    luaL_dostring(g_lua, "told = nil function answer(ok, url, path, v) told = ok end");
    int version = 1;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(g_folder + "/Temp");
        std::filesystem::create_directories(g_folder + "/Temp");
        // Resetting told makes the wait below end only on this iteration's answer.
        luaL_dostring(g_lua, "told = nil");
        lua_getglobal(g_lua, "answer");
        // luaL_ref pops answer from the stack and keeps it in the registry; the callback receives
        // that reference.
        auto callback = std::make_unique<CLuaSoftwareUpateDBCallBack>(
            g_lua, luaL_ref(g_lua, LUA_REGISTRYINDEX));
        state.ResumeTiming();
        if (!updater.RequestSoftwareUpdateDB(std::wstring(L"http://127.0.0.1:") +
                                                 std::to_wstring(g_server->port()) + L"/update.zip",
                                             version, std::move(callback))) {
            state.SkipWithError("request refused");
            return;
        }
        int told = -1;
        platform::testing::PumpUntil(
            [&] {
                lua_getglobal(g_lua, "told");
                // nil means no answer yet; any other value ends the wait, and only 1 counts as
                // success below.
                told = lua_isnil(g_lua, -1) ? -1 : static_cast<int>(lua_tointeger(g_lua, -1));
                lua_pop(g_lua, 1);
                return told != -1;
            },
            std::chrono::minutes(5));
        // Success also needs the last part unpacked under Temp/<version>, the folder this
        // iteration's version number names.
        if (told != 1 || !std::filesystem::exists(g_folder + "/Temp/" + std::to_string(version) +
                                                  "/insert_part4.txt")) {
            state.SkipWithError("download or unpack failed");
            return;
        }
        ++version;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_zip.size()));
}

// curl's -f makes an HTTP error status fail, and && runs unzip only after a successful download;
// the single quotes keep the shell from splitting the paths.
void BM_CurlAndUnzip(benchmark::State& state) {
    const std::string folder = g_folder + "/tools";
    const std::string command = "curl -s -f -o '" + folder + "/update.zip' http://127.0.0.1:" +
                                std::to_string(g_server->port()) + "/update.zip && unzip -q -o '" +
                                folder + "/update.zip' -d '" + folder + "'";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0 ||
            !std::filesystem::exists(folder + "/insert_part4.txt")) {
            state.SkipWithError("curl or unzip failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_zip.size()));
}

// Real time is used because the download, the unpacking and the command-line tools run outside
// this thread, whose CPU time would miss them.
BENCHMARK(BM_UpdateDbDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlAndUnzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // Lives for all of main, so drive C and the served archive outlast every benchmark.
    platform::testing::ScopedMachine machine;
    g_folder = machine.DriveC();
    std::filesystem::create_directories(g_folder);
    if (!MakeZip()) {
        std::fprintf(stderr, "cannot write the zip\n");
        return 1;
    }
    std::printf("zip: %zu bytes\n", g_zip.size());
    WSADATA data;
    // Winsock is started before the server opens its socket.
    WSAStartup(MAKEWORD(2, 2), &data);
    // Every request, whatever its path, gets the same full response carrying the whole archive.
    zu_test::HttpTestServer server([](const std::string&, int, int) {
        zu_test::HttpTestServer::Reply reply;
        reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(g_zip.size()) +
                      "\r\nContent-Type: application/zip\r\n\r\n" + g_zip;
        return reply;
    });
    g_server = &server;
    ZULRT_ENV env = ZULRT_GetEnv(nullptr);
    ZULRT_RUNTIME runtime = ZULRT_GetRuntime(env, nullptr);
    g_lua = ZULRT_GetLuaState(runtime);

    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    // The reporter records each benchmark's time under its full run name.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These names follow Google Benchmark's naming for Iterations(3) with UseRealTime, so they
    // must change with the registrations above.
    const char* ours = "BM_UpdateDbDownload/iterations:3/real_time";
    const char* reference = "BM_CurlAndUnzip/iterations:3/real_time";
    if (reporter.times.count(ours) != 0 && reporter.times.count(reference) != 0) {
        std::printf("update download / (curl + unzip) = %.2f\n",
                    reporter.times[ours] / reporter.times[reference]);
    }
    g_server = nullptr;
    g_lua = nullptr;
    ZULRT_ReleaseRunTime(runtime);
    ZULRT_ReleaseEnv(env);
    WSACleanup();
    return 0;
}
