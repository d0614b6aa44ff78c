// The download engine loaded by name, continuing downloads against loopback FTP servers the
// tests start (reached straight or through an HTTP redirect): an end short of the size already
// known never finishes a task.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <utime.h>

#include "outside/strathmere/tests/support/child_server.h"
#include "outside/strathmere/tests/support/engine_fixture.h"
#include "platform/testing/pump.h"

namespace {

using namespace strathmere_test;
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
                SidecarFile(Downloads() + "/served.bin.part.info")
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
    // The file's time kept in another form than the seconds an FTP time is kept as (an MDTM
    // time, with or without its fraction; an HTTP date in each of its forms) and told by MDTM
    // as the same instant, straight or after a redirect from HTTP whose ETag was kept beside
    // it: the same time, so the size kept holds for a session without SIZE, cut.
    const std::string kept_forms[] = {
        "20231114221320", "20231114221320.000", "Tue, 14 Nov 2023 22:13:20 GMT",
        "Tuesday, 14-Nov-23 22:13:20 GMT", "Tue Nov 14 22:13:20 2023"};
    for (const std::string& kept : kept_forms) {
        for (const bool redirect : {false, true}) {
            SCOPED_TRACE("time kept '" + kept + "'" + (redirect ? ", redirected from HTTP" : ""));
            strathmere_test::ChildServer server({"/usr/bin/python3",
                                                 STRATHMERE_TEST_SUPPORT "/servers.py", "ftp", root,
                                                 "nosize", "cut=" + std::to_string(kCut)});
            ASSERT_GT(server.port(), 0);
            const std::string ftp =
                "ftp://127.0.0.1:" + std::to_string(server.port()) + "/served.bin";
            HttpTestServer http([&](const std::string&, int, int) {
                return HttpTestServer::Reply{"HTTP/1.1 302 Found\r\nLocation: " + ftp +
                                             "\r\nContent-Length: 0\r\n\r\n"};
            });
            const std::string url = redirect ? http.Url("/served.bin") : ftp;
            std::filesystem::remove_all(Downloads());
            std::filesystem::create_directories(Downloads());
            std::ofstream(Downloads() + "/served.bin.part", std::ios::binary) << Pattern(0, kHalf);
            SidecarFile(Downloads() + "/served.bin.part.info")
                << "url=" << url << "\netag=" << (redirect ? "\"v1\"" : "")
                << "\nlast-modified=" << kept << "\nsize=" << kSize << "\n";
            const std::int32_t id = Create(url, "served.bin", true);
            ASSERT_GT(id, 0);
            ASSERT_EQ(api_.start_task(id), 0);
            ASSERT_TRUE(WaitFor(id, {11, 12}));
            EXPECT_EQ(Info(id).state, 12);
            EXPECT_FALSE(std::filesystem::exists(Downloads() + "/served.bin"));
            ASSERT_EQ(api_.delete_task(id), 0);
        }
    }
    // The resume's session tells the time and the size, or refuses either (a time it does not
    // tell is unknown, not another); the time and size kept are the file's, another, or none.
    // Only the very time and size kept join the partial file; otherwise the file starts over,
    // and the start over's session, which tells neither and is cut, is held to the size still
    // known: the one told, else the one kept unless the time told is another.
    enum class KeptTime { kSame, kOther, kNone };
    for (const KeptTime kept_time : {KeptTime::kSame, KeptTime::kOther, KeptTime::kNone}) {
        for (const bool time_told : {true, false}) {
            for (const bool size_told : {true, false}) {
                for (const std::uint64_t kept_size : {kSize, kSize + kHalf}) {
                    for (const bool cut : {false, true}) {
                        const bool other = kept_time == KeptTime::kOther && time_told;
                        const bool joins = (kept_time == KeptTime::kNone ||
                                            (kept_time == KeptTime::kSame && time_told)) &&
                                           (!size_told || kept_size == kSize);
                        bool whole = false;  // else what the start over sent, or a failure
                        bool fails = true;
                        if (joins) {
                            whole = !cut && (size_told || kept_size == kSize);
                            fails = !whole;
                        } else {
                            fails = size_told || !other;
                        }
                        SCOPED_TRACE(std::string("time kept ") +
                                     (kept_time == KeptTime::kSame    ? "same"
                                      : kept_time == KeptTime::kOther ? "other"
                                                                      : "none") +
                                     (time_told ? ", MDTM told" : ", MDTM refused") +
                                     (size_told ? ", SIZE told" : ", SIZE refused") +
                                     (kept_size == kSize ? ", size kept the file's"
                                                         : ", another size kept") +
                                     (cut ? ", cut" : ", whole"));
                        std::vector<std::string> args{"/usr/bin/python3",
                                                      STRATHMERE_TEST_SUPPORT "/servers.py",
                                                      "ftp",
                                                      root,
                                                      "then:nosize",
                                                      "then:notime",
                                                      "then:cut=" + std::to_string(kCut)};
                        if (!time_told)
                            args.push_back("notime");
                        if (!size_told)
                            args.push_back("nosize");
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
                        const std::string time =
                            kept_time == KeptTime::kSame    ? std::to_string(kTime)
                            : kept_time == KeptTime::kOther ? std::to_string(kTime - 3600)
                                                            : "";
                        SidecarFile(Downloads() + "/served.bin.part.info")
                            << "url=" << url << "\nlast-modified=" << time << "\nsize=" << kept_size
                            << "\n";
                        const std::int32_t id = Create(url, "served.bin", true);
                        ASSERT_GT(id, 0);
                        ASSERT_EQ(api_.start_task(id), 0);
                        ASSERT_TRUE(WaitFor(id, {11, 12}));
                        const Progress info = Info(id);
                        if (fails) {
                            EXPECT_EQ(info.state, 12);
                            EXPECT_FALSE(std::filesystem::exists(Downloads() + "/served.bin"));
                        } else {
                            const std::string expected = Pattern(0, whole ? kSize : kCut);
                            EXPECT_EQ(info.state, 11);
                            EXPECT_TRUE(ReadHostFile(Downloads() + "/served.bin") == expected);
                            EXPECT_EQ(info.file_size, expected.size());
                        }
                        ASSERT_EQ(api_.delete_task(id), 0);
                    }
                }
            }
        }
    }
    // Under the time kept, told again, the file holds at least the size kept: a SIZE below it,
    // told again by the start over's whole session, never ends the download; one above it does.
    for (const std::uint64_t kept_size : {kSize + kHalf, kSize - kHalf / 2}) {
        const bool larger_told = kept_size < kSize;
        SCOPED_TRACE(larger_told ? "same MDTM, a larger SIZE told twice"
                                 : "same MDTM, a smaller SIZE told twice");
        strathmere_test::ChildServer server(
            {"/usr/bin/python3", STRATHMERE_TEST_SUPPORT "/servers.py", "ftp", root});
        ASSERT_GT(server.port(), 0);
        const std::string url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/served.bin";
        std::filesystem::remove_all(Downloads());
        std::filesystem::create_directories(Downloads());
        std::ofstream(Downloads() + "/served.bin.part", std::ios::binary) << Pattern(0, kHalf);
        SidecarFile(Downloads() + "/served.bin.part.info")
            << "url=" << url << "\nlast-modified=" << kTime << "\nsize=" << kept_size << "\n";
        const std::int32_t id = Create(url, "served.bin", true);
        ASSERT_GT(id, 0);
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        EXPECT_EQ(Info(id).state, larger_told ? 11 : 12);
        EXPECT_EQ(std::filesystem::exists(Downloads() + "/served.bin"), larger_told);
        ASSERT_EQ(api_.delete_task(id), 0);
    }
    // A resume session whose MDTM is refused starts over; that start over is stopped, or its
    // engine ends, before its first byte: the time and size kept still hold for the next
    // session, which tells neither and is cut.
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "MDTM refused, engine ended before the first byte"
                             : "MDTM refused, stopped before the first byte");
        std::filesystem::remove(root + "/held");
        strathmere_test::ChildServer server(
            {"/usr/bin/python3", STRATHMERE_TEST_SUPPORT "/servers.py", "ftp", root, "notime",
             "hold=2", "then:nosize", "then:notime", "then:cut=" + std::to_string(kCut)});
        ASSERT_GT(server.port(), 0);
        const std::string url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/served.bin";
        std::filesystem::remove_all(Downloads());
        std::filesystem::create_directories(Downloads());
        std::ofstream(Downloads() + "/served.bin.part", std::ios::binary) << Pattern(0, kHalf);
        SidecarFile(Downloads() + "/served.bin.part.info")
            << "url=" << url << "\nlast-modified=" << kTime << "\nsize=" << kSize << "\n";
        std::int32_t id = Create(url, "served.bin", true);
        ASSERT_GT(id, 0);
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(platform::testing::PumpUntil(
            [&] { return std::filesystem::exists(root + "/held"); }, 30s));
        if (restart) {
            ASSERT_EQ(api_.uninit(), 0);
            ASSERT_EQ(api_.init(nullptr), 0);
            id = Create(url, "served.bin", true);
            ASSERT_GT(id, 0);
        } else {
            ASSERT_EQ(api_.stop_task(id), 0);
            ASSERT_TRUE(WaitFor(id, {10}));
        }
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        EXPECT_EQ(Info(id).state, 12);
        EXPECT_FALSE(std::filesystem::exists(Downloads() + "/served.bin"));
        ASSERT_EQ(api_.delete_task(id), 0);
    }
}

// The same over FTP: a partial file of just the whole size its own sidecar keeps is complete
// when the task is made, and one at the end of a file of no size kept is complete once the
// session tells it is at the end (SIZE, or a RETR from there that sends nothing). A byte short
// is continued; a partial file longer than the size kept is no prefix of the file and starts
// over. The partial file's bytes differ from the served file's, so the file shows which it is.
TEST_F(EngineTest, AnFtpPartialFileAtItsEndIsNeverThrownAway) {
    constexpr std::uint64_t kSize = 48 << 10;
    constexpr long kTime = 1700000000;
    const std::string held_bytes = Pattern(7, kSize + 1);
    const std::string root = ServedFolder(machine_, kSize);
    const utimbuf times{kTime, kTime};
    ASSERT_EQ(::utime((root + "/served.bin").c_str(), &times), 0);
    enum State { kCompleting, kWhole, kUnknown, kShort, kLong };
    const char* const states[] = {"completion's sidecar, whole", "size kept, whole",
                                  "no size kept, whole", "a byte short", "a byte long"};
    for (const State state : {kCompleting, kWhole, kUnknown, kShort, kLong}) {
        for (const bool size_told : {true, false}) {
            SCOPED_TRACE(std::string(states[state]) +
                         (size_told ? ", SIZE told" : ", SIZE refused"));
            std::vector<std::string> args{"/usr/bin/python3", STRATHMERE_TEST_SUPPORT "/servers.py",
                                          "ftp", root};
            if (!size_told)
                args.push_back("nosize");
            strathmere_test::ChildServer server(args);
            ASSERT_GT(server.port(), 0);
            const std::string url =
                "ftp://127.0.0.1:" + std::to_string(server.port()) + "/served.bin";
            std::filesystem::remove_all(Downloads());
            std::filesystem::create_directories(Downloads());
            const std::uint64_t part = state == kShort  ? kSize - 1
                                       : state == kLong ? kSize + 1
                                                        : kSize;
            std::ofstream(Downloads() + "/served.bin.part", std::ios::binary)
                << held_bytes.substr(0, part);
            SidecarFile(Downloads() + "/served.bin.part.info")
                << "url=" << url << "\nlast-modified=" << kTime
                << "\nsize=" << (state == kUnknown ? 0 : kSize) << "\n"
                << (state == kCompleting ? "name=served.bin\n" : "");
            const std::int32_t id = Create(url, "served.bin", true);
            ASSERT_GT(id, 0);
            EXPECT_EQ(Info(id).state, state == kCompleting || state == kWhole ? 11 : 0);
            ASSERT_EQ(api_.start_task(id), 0);
            ASSERT_TRUE(WaitFor(id, {11, 12}));
            const Progress info = Info(id);
            const std::string expected =
                state == kShort  ? held_bytes.substr(0, kSize - 1) + Pattern(kSize - 1, 1)
                : state == kLong ? Pattern(0, kSize)
                                 : held_bytes.substr(0, kSize);
            EXPECT_EQ(info.state, 11);
            EXPECT_EQ(info.file_size, kSize);
            EXPECT_TRUE(ReadHostFile(Downloads() + "/served.bin") == expected);
            ASSERT_EQ(api_.delete_task(id), 0);
            std::set<std::string> files;
            for (const auto& entry : std::filesystem::directory_iterator(Downloads()))
                files.insert(entry.path().filename().string());
            EXPECT_EQ(files, std::set<std::string>{"served.bin"});
        }
    }
}

}  // namespace
