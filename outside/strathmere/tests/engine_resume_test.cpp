// The download engine loaded by name, continuing downloads against loopback HTTP and FTP servers
// the tests start: an end short of the size already known never finishes a task, and what the
// engine keeps beside a partial file holds no secret and is read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ferrowin_rules.h"
#include "outside/strathmere/tests/support/child_server.h"
#include "outside/strathmere/tests/support/engine_fixture.h"
#include "platform/testing/pump.h"
#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace {

using namespace strathmere_test;
// A continued task whose partial file holds the first half of a file whose size it knows: a
// server's answer in every way it can come. An end short of the size known is never the file
// unless a validator the answer sends tells another file; only an answer of another file that
// tells nothing of its end (no length) ends with what it sent.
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
    // How a row ends: the file served, whole; what was sent up to the cut; or a failure.
    enum Ending { kWhole, kSent, kFails };
    struct Row {
        int status;
        bool length;
        Validator validator;
        bool cut;
        Ending ending;
    };
    const Row rows[] = {
        {200, true, kSame, false, kWhole},
        {200, true, kSame, true, kFails},
        {200, true, kChanged, false, kWhole},
        {200, true, kChanged, true, kFails},
        {200, true, kAbsent, false, kWhole},
        {200, true, kAbsent, true, kFails},
        {200, false, kSame, false, kWhole},
        {200, false, kSame, true, kFails},
        {200, false, kChanged, false, kWhole},
        // Another file that tells nothing of its end ends with what it sent.
        {200, false, kChanged, true, kSent},
        {200, false, kAbsent, false, kWhole},
        {200, false, kAbsent, true, kFails},
        {206, true, kSame, false, kWhole},
        // A 206 of the same file that ends short of its own length is broken.
        {206, true, kSame, true, kFails},
        {206, true, kChanged, false, kWhole},
        {206, true, kChanged, true, kWhole},
        {206, true, kAbsent, false, kWhole},
        {206, true, kAbsent, true, kFails},
        {206, false, kSame, false, kWhole},
        // One that told no length is asked again for the rest.
        {206, false, kSame, true, kWhole},
        {206, false, kChanged, false, kWhole},
        {206, false, kChanged, true, kWhole},
        {206, false, kAbsent, false, kWhole},
        {206, false, kAbsent, true, kWhole},
    };
    for (const Row& row : rows) {
        const int status = row.status;
        const bool length = row.length;
        const Validator validator = row.validator;
        const bool cut = row.cut;
        const Version& served = validator == kSame      ? first
                                : validator == kChanged ? changed
                                                        : plain;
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
            std::string head = status == 200
                                   ? "HTTP/1.1 200 OK"
                                   : "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                         std::to_string(kHalf) + "-" + std::to_string(kSize - 1) +
                                         "/" + (length ? std::to_string(kSize) : "*");
            if (!served.etag.empty())
                head += "\r\nETag: " + served.etag;
            if (length)
                head += "\r\nContent-Length: " + std::to_string(kSize - from);
            HttpTestServer::Reply reply{head + "\r\n\r\n" + served.body.substr(from, end - from)};
            reply.close = true;
            return reply;
        });
        const std::string url = server.Url("/known.bin");
        std::ofstream(Downloads() + "/known.bin.part", std::ios::binary) << Pattern(0, kHalf);
        SidecarFile(Downloads() + "/known.bin.part.info")
            << "url=" << url << "\netag=" << (validator == kAbsent ? "" : first.etag)
            << "\nsize=" << kSize << "\n";
        const std::int32_t id = Create(url, "known.bin", true);
        ASSERT_GT(id, 0);
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        const Progress info = Info(id);
        if (row.ending == kFails) {
            EXPECT_EQ(info.state, 12);
            EXPECT_FALSE(std::filesystem::exists(Downloads() + "/known.bin"));
        } else {
            const std::string expected =
                row.ending == kWhole ? served.body : served.body.substr(0, kCut);
            EXPECT_EQ(info.state, 11);
            EXPECT_TRUE(ReadHostFile(Downloads() + "/known.bin") == expected);
            EXPECT_EQ(info.file_size, expected.size());
        }
        ASSERT_EQ(api_.delete_task(id), 0);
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
        SidecarFile(Downloads() + "/known.bin.part.info")
            << "url=" << url << "\netag=" << first.etag << "\nsize=" << kSize << "\n";
        const std::int32_t id = Create(url, "known.bin", true);
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        EXPECT_EQ(Info(id).state, validator == kSame ? 12 : 11);
        EXPECT_EQ(server.requests().size(), 2u);
        ASSERT_EQ(api_.delete_task(id), 0);
    }
    // A resume answered 200 under the same strong validator with a length other than the size
    // known for it: the file changed without its validator, and one answer does not tell
    // which size holds, so it starts over once. The file holds at least the size known for
    // that validator: a larger length told again is the file, a smaller one never ends it
    // (told again or cut short, the transfer is broken).
    const struct {
        const char* what;
        std::uint64_t other;
        bool told_again;
        std::int32_t state;
        bool tag = true;  // the answers tell the validator kept (else none: unknown, not another)
    } other_lengths[] = {
        {"a smaller length, told again", kSize * 3 / 4, true, 12},
        {"a smaller length, then cut", kSize * 3 / 4, false, 12},
        {"a larger length, told again", kSize + kSize / 4, true, 11},
        {"no validator, a smaller length, told again", kSize * 3 / 4, true, 12, false},
    };
    for (const auto& c : other_lengths) {
        SCOPED_TRACE(std::string("200, same strong validator, ") + c.what);
        const std::string body = Pattern(0, c.other);
        std::filesystem::remove_all(Downloads());
        std::filesystem::create_directories(Downloads());
        HttpTestServer server([&](const std::string&, int, int index) {
            const bool length = index == 0 || c.told_again;
            HttpTestServer::Reply reply{
                "HTTP/1.1 200 OK" + (c.tag ? "\r\nETag: " + first.etag : std::string()) +
                (length ? "\r\nContent-Length: " + std::to_string(c.other) : std::string()) +
                "\r\n\r\n" + body.substr(0, length ? c.other : kCut)};
            reply.close = true;
            return reply;
        });
        const std::string url = server.Url("/known.bin");
        std::ofstream(Downloads() + "/known.bin.part", std::ios::binary) << Pattern(0, kHalf);
        SidecarFile(Downloads() + "/known.bin.part.info")
            << "url=" << url << "\netag=" << first.etag << "\nsize=" << kSize << "\n";
        const std::int32_t id = Create(url, "known.bin", true);
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        EXPECT_EQ(Info(id).state, c.state);
        if (c.state == 11) {
            EXPECT_TRUE(ReadHostFile(Downloads() + "/known.bin") == body);
        } else {
            EXPECT_FALSE(std::filesystem::exists(Downloads() + "/known.bin"));
        }
        EXPECT_EQ(server.requests().size(), 2u);
        ASSERT_EQ(api_.delete_task(id), 0);
    }
    // An answer whose sizes are past any file's (above the largest signed 64-bit number, past
    // the largest unsigned one, a last byte with no size after it) or are no plain decimal size
    // is refused: no file is held to it nor taken whole by it. The transfer is broken, and
    // nothing but the download's own files lies in the folder (no free names taken).
    const std::string rest = std::to_string(kHalf) + "-" + std::to_string(kSize - 1) + "/";
    const struct {
        const char* what;
        std::string head;
    } unreadable[] = {
        {"206 of total 2^63",
         "206 Partial Content\r\nContent-Range: bytes " + rest + "9223372036854775808"},
        {"206 of total 2^64-1",
         "206 Partial Content\r\nContent-Range: bytes " + rest + "18446744073709551615"},
        {"206 of a 23-digit total",
         "206 Partial Content\r\nContent-Range: bytes " + rest + "99999999999999999999999"},
        {"206 up to byte 2^63-1", "206 Partial Content\r\nContent-Range: bytes " +
                                      std::to_string(kHalf) + "-9223372036854775807/*"},
        {"200 of length 2^63", "200 OK\r\nContent-Length: 9223372036854775808"},
        {"200 of a 20-digit length", "200 OK\r\nContent-Length: 99999999999999999999"},
        {"200 of a hexadecimal length", "200 OK\r\nContent-Length: 0x3e8"},
        {"200 of a length in exponent form", "200 OK\r\nContent-Length: 1e3"},
        {"200 of two lengths", "200 OK\r\nContent-Length: " + std::to_string(kSize) +
                                   "\r\nContent-Length: " + std::to_string(kHalf / 2)},
        {"200 of a length named with a blank before its colon",
         "200 OK\r\nContent-Length : " + std::to_string(kHalf / 2)},
    };
    for (const auto& c : unreadable) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Downloads());
        std::filesystem::create_directories(Downloads());
        HttpTestServer server([&](const std::string&, int, int) {
            HttpTestServer::Reply reply{"HTTP/1.1 " + c.head + "\r\nETag: " + first.etag +
                                        "\r\n\r\n" + first.body.substr(kHalf, kHalf / 2)};
            reply.close = true;
            return reply;
        });
        const std::string url = server.Url("/known.bin");
        std::ofstream(Downloads() + "/known.bin.part", std::ios::binary) << Pattern(0, kHalf);
        SidecarFile(Downloads() + "/known.bin.part.info")
            << "url=" << url << "\netag=" << first.etag << "\nsize=" << kSize << "\n";
        const std::int32_t id = Create(url, "known.bin", true);
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        EXPECT_EQ(Info(id).state, 12);
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(Downloads())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"known.bin.part", "known.bin.part.info"}));
        EXPECT_LE(server.requests().size(), 2u);
        ASSERT_EQ(api_.delete_task(id), 0);
    }
    // The size known holds for a validator that names the same file as the one it was kept
    // with, "W/" aside (a weak tag of the strong one, the strong one of a weak tag, the same
    // weak tag), and for the validator a start over was told: a whole body of it that ends
    // short of that size, however its end is told, is broken; one that tells a smaller length
    // starts over once, and is broken when the start over tells it again.
    const auto cut = [&](const std::string& etag, const std::string& body) {
        HttpTestServer::Reply reply{"HTTP/1.1 200 OK\r\nETag: " + etag + "\r\n\r\n" +
                                    body.substr(0, kCut)};
        reply.close = true;
        return reply;
    };
    using Answer = std::function<HttpTestServer::Reply(int index)>;
    struct WeakCase {
        std::string what;
        std::string stored;
        Answer answer;
        std::int32_t state;
        std::size_t requests;
    };
    std::vector<WeakCase> weak_cases;
    const std::string kLongTag = "\"" + std::string(70000, 'a') + "\"";
    const struct {
        const char* what;
        std::string stored, served;
    } pairs[] = {
        {"weak tag of the strong one kept", "\"v1\"", "W/\"v1\""},
        {"strong tag of the weak one kept", "W/\"v1\"", "\"v1\""},
        {"weak tag kept and told", "W/\"v1\"", "W/\"v1\""},
        // Tags too long to be kept whole are kept as digests, and compare the same way.
        {"long weak tag of the strong one kept", kLongTag, "W/" + kLongTag},
        {"long strong tag of the weak one kept", "W/" + kLongTag, kLongTag},
    };
    for (const auto& p : pairs) {
        const std::string e = p.served;
        const std::string& body = first.body;
        const auto with = [&](const std::string& what, Answer answer, std::int32_t state,
                              std::size_t requests) {
            weak_cases.push_back(
                {std::string(p.what) + ": " + what, p.stored, std::move(answer), state, requests});
        };
        with(
            "200 without length, cut", [=](int) { return cut(e, body); }, 12, 1);
        with(
            "200 chunked, ended short",
            [=](int) {
                return HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nETag: " + e +
                                             "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                             Chunked(body.substr(0, kCut))};
            },
            12, 1);
        with(
            "200 gzip whose whole stream is short",
            [=](int) {
                return Coded(Version{e, ""}, "gzip", Gzip(body.substr(0, kCut)));
            },
            12, 1);
        with(
            "304, then 200 without length, cut",
            [=](int index) {
                return index == 0
                           ? HttpTestServer::Reply{"HTTP/1.1 304 Not Modified\r\nETag: " + e +
                                                   "\r\n\r\n"}
                           : cut(e, body);
            },
            12, 2);
        with(
            "416, then 200 without length, cut",
            [=](int index) {
                return index == 0 ? HttpTestServer::Reply{"HTTP/1.1 416 Range Not Satisfiable\r\n"
                                                          "Content-Length: 0\r\n\r\n"}
                                  : cut(e, body);
            },
            12, 2);
        with(
            "200 with a smaller length, told again",
            [=](int) {
                return Raw("HTTP/1.1 200 OK\r\nETag: " + e, body.substr(0, kSize * 3 / 4));
            },
            12, 2);
        // A range is taken only under the very same strong tag: another form starts over.
        if (p.stored != p.served) {
            with(
                "206 of the whole size, then 200 without length, cut",
                [=](int index) {
                    return index == 0 ? Part(Version{e, body}, kHalf, kSize, kSize) : cut(e, body);
                },
                12, 2);
        }
    }
    weak_cases.push_back(
        {"206 of another tag and the whole size, then 200 of it without length, cut", first.etag,
         [&](int index) {
             return index == 0 ? Part(changed, kHalf, kSize, kSize)
                               : cut(changed.etag, changed.body);
         },
         12, 2});
    for (const WeakCase& c : weak_cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Downloads());
        std::filesystem::create_directories(Downloads());
        HttpTestServer server([&](const std::string&, int, int index) { return c.answer(index); });
        const std::string url = server.Url("/known.bin");
        std::ofstream(Downloads() + "/known.bin.part", std::ios::binary) << Pattern(0, kHalf);
        SidecarFile(Downloads() + "/known.bin.part.info")
            << "url=" << url << "\netag=" << ferrowin::SidecarValue(c.stored) << "\nsize=" << kSize
            << "\n";
        const std::int32_t id = Create(url, "known.bin", true);
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        EXPECT_EQ(Info(id).state, c.state);
        if (c.state == 12) {
            std::int32_t code = 0;
            EXPECT_EQ(api_.get_failure_detail(id, &code), 0);
            EXPECT_EQ(code, 1009);
            EXPECT_FALSE(std::filesystem::exists(Downloads() + "/known.bin"));
        }
        EXPECT_EQ(server.requests().size(), c.requests);
        ASSERT_EQ(api_.delete_task(id), 0);
    }
    // Each validator kept with the partial file (ETag, Last-Modified, both, none but the size,
    // nothing at all) told again alike, in its weak form, other, or not at all, under a 200 or
    // a 206 with or without its length, whole or cut. A validator left out is unknown: only one
    // sent and other than the kept one tells another file, whose size is then unknown. A 206
    // joins the partial file only when each kept validator is told again as it is; otherwise
    // it starts over, and the start over, as each later answer here (a 200 under the same
    // validators, without length, cut), is held to the size still known.
    enum class Told { kAlike, kWeak, kOther, kNone };
    const std::string kTime = "Mon, 14 Dec 2026 10:00:00 GMT";
    const std::string kOtherTime = "Mon, 14 Dec 2026 11:00:00 GMT";
    const struct Kept {
        bool etag, time, size;
    } kept_sets[] = {{true, true, true},
                     {true, false, true},
                     {false, true, true},
                     {false, false, true},
                     {false, false, false}};
    const auto told_name = [](Told told) {
        return told == Told::kAlike   ? "alike"
               : told == Told::kWeak  ? "weak"
               : told == Told::kOther ? "other"
                                      : "not sent";
    };
    for (const Kept& kept : kept_sets) {
        const std::vector<Told> etags =
            kept.etag ? std::vector<Told>{Told::kAlike, Told::kWeak, Told::kOther, Told::kNone}
                      : std::vector<Told>{Told::kAlike, Told::kNone};
        const std::vector<Told> times =
            kept.time ? std::vector<Told>{Told::kAlike, Told::kOther, Told::kNone}
                      : std::vector<Told>{Told::kAlike, Told::kNone};
        for (const Told etag : etags) {
            for (const Told time : times) {
                const bool other =
                    (kept.etag && etag == Told::kOther) || (kept.time && time == Told::kOther);
                const bool joins =
                    (!kept.etag || etag == Told::kAlike) && (!kept.time || time == Told::kAlike);
                const Version& served = other ? changed : first;
                std::string validators;
                if (etag != Told::kNone) {
                    validators += "\r\nETag: " + std::string(etag == Told::kWeak    ? "W/\"v1\""
                                                             : etag == Told::kOther ? "\"v2\""
                                                                                    : "\"v1\"");
                }
                if (time != Told::kNone)
                    validators +=
                        "\r\nLast-Modified: " + (time == Told::kOther ? kOtherTime : kTime);
                for (const int status : {200, 206}) {
                    for (const bool length : {true, false}) {
                        for (const bool cut : {false, true}) {
                            // The size known once this answer is taken, and how the task ends:
                            // the file whole, what the later answer sent, or a failure.
                            const std::uint64_t known = kept.size ? kSize : 0;
                            enum { kWhole, kWhatCame, kFails } ending;
                            if (status == 200) {
                                const bool sized = length || (known > 0 && !other);
                                ending = !cut ? kWhole : sized ? kFails : kWhatCame;
                            } else if (joins) {
                                const std::uint64_t total = length ? kSize : known;
                                ending = total == 0 || cut ? kFails : kWhole;
                            } else {
                                const bool sized = length || (known > 0 && !other);
                                ending = sized ? kFails : kWhatCame;
                            }
                            SCOPED_TRACE(std::string("kept:") + (kept.etag ? " ETag" : "") +
                                         (kept.time ? " time" : "") +
                                         (kept.size ? " size" : " nothing") + "; ETag " +
                                         told_name(etag) + ", time " + told_name(time) + "; " +
                                         std::to_string(status) +
                                         (length ? " with length" : " without length") +
                                         (cut ? ", cut" : ", whole"));
                            std::filesystem::remove_all(Downloads());
                            std::filesystem::create_directories(Downloads());
                            HttpTestServer server([&](const std::string&, int, int index) {
                                std::string head = "HTTP/1.1 200 OK";
                                std::uint64_t from = 0;
                                std::uint64_t end = cut ? kCut : kSize;
                                if (index > 0) {
                                    end = kCut;
                                } else if (status == 206) {
                                    from = kHalf;
                                    head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                           std::to_string(kHalf) + "-" + std::to_string(kSize - 1) +
                                           "/" + (length ? std::to_string(kSize) : "*");
                                }
                                head += validators;
                                if (index == 0 && length)
                                    head += "\r\nContent-Length: " + std::to_string(kSize - from);
                                HttpTestServer::Reply reply{head + "\r\n\r\n" +
                                                            served.body.substr(from, end - from)};
                                reply.close = true;
                                return reply;
                            });
                            const std::string url = server.Url("/known.bin");
                            std::ofstream(Downloads() + "/known.bin.part", std::ios::binary)
                                << Pattern(0, kHalf);
                            SidecarFile(Downloads() + "/known.bin.part.info")
                                << "url=" << url << "\netag=" << (kept.etag ? first.etag : "")
                                << "\nlast-modified=" << (kept.time ? kTime : "")
                                << "\nsize=" << known << "\n";
                            const std::int32_t id = Create(url, "known.bin", true);
                            ASSERT_GT(id, 0);
                            ASSERT_EQ(api_.start_task(id), 0);
                            ASSERT_TRUE(WaitFor(id, {11, 12}));
                            const Progress info = Info(id);
                            if (ending == kFails) {
                                EXPECT_EQ(info.state, 12);
                                EXPECT_FALSE(std::filesystem::exists(Downloads() + "/known.bin"));
                            } else {
                                const std::string expected =
                                    ending == kWhole ? served.body : served.body.substr(0, kCut);
                                EXPECT_EQ(info.state, 11);
                                EXPECT_TRUE(ReadHostFile(Downloads() + "/known.bin") == expected);
                                EXPECT_EQ(info.file_size, expected.size());
                            }
                            ASSERT_EQ(api_.delete_task(id), 0);
                        }
                    }
                }
            }
        }
    }
    // No answer lowers the size known to nothing, and a kept time is compared as the instant it
    // names. A 206 under the kept validators whose range runs past the size known, its total
    // "*", tells that the file holds at least the range's bytes; the kept time told in another
    // form is the same time, and one that names no instant is the same only as its own text. The
    // start over and each later answer here (a 200 under the validators told, without length,
    // cut) are held to the size still known.
    struct Later {
        std::string what, etag, kept_time;
        std::string status, validators;  // the first answer's head: its status, then validators
        std::string if_range;
        bool whole;          // the first answer is the rest of the file, told whole: it joins
        bool apart = false;  // unless this is set: it must not join, and the task ends Failed
    };
    std::vector<Later> later;
    for (const std::string& range :
         {std::to_string(kHalf) + "-" + std::to_string(2 * kSize - 1) + "/*",
          std::to_string(kHalf) + "-" + std::to_string(kSize) + "/*"}) {
        for (const Kept kept :
             {Kept{true, false, true}, Kept{false, true, true}, Kept{true, true, true}}) {
            const std::string validators = (kept.etag ? "\r\nETag: " + first.etag : "") +
                                           (kept.time ? "\r\nLast-Modified: " + kTime : "");
            later.push_back(
                {"206 " + range + (kept.etag ? ", ETag" : "") + (kept.time ? ", time" : ""),
                 kept.etag ? first.etag : "", kept.time ? kTime : "",
                 "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + range, validators,
                 kept.etag ? first.etag : kTime, false});
        }
    }
    // The same instant in each form it is told or kept in (IMF-fixdate, RFC 850, asctime, loose
    // spaces and case, an FTP time's seconds), and times that name no instant.
    const std::vector<std::string> forms = {kTime, "Monday, 14-Dec-26 10:00:00 GMT",
                                            "Mon Dec 14 10:00:00 2026",
                                            "mon, 14 dec 2026  10:00:00 gmt", "1797242400"};
    const auto sent_as = [&](const std::string& form) {
        return form == "1797242400" ? kTime : form;
    };
    for (const std::string& kept_time : forms) {
        for (const std::string& told : forms) {
            // An HTTP answer tells its time as an HTTP date.
            if (told == kept_time || told == "1797242400")
                continue;
            const std::string lm = "\r\nLast-Modified: " + told;
            later.push_back({"time kept '" + kept_time + "', told '" + told + "', 200 cut", "",
                             kept_time, "HTTP/1.1 200 OK", lm, sent_as(kept_time), false});
            later.push_back(
                {"time kept '" + kept_time + "', told '" + told + "', 206 whole", "", kept_time,
                 "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(kHalf) +
                     "-" + std::to_string(kSize - 1) + "/" + std::to_string(kSize) +
                     "\r\nContent-Length: " + std::to_string(kSize - kHalf),
                 lm, sent_as(kept_time), true});
        }
    }
    // A time kept that names no instant is sent as kept (the server compares the text), and
    // one told in other text is not the same: the rest of another file is not joined.
    for (const std::string& unread :
         {"yesterday", "Mon, 32 Dec 2026 10:00:00 GMT", "Mon, 14 Dec 2026 10:00:00 +0000"}) {
        later.push_back({std::string("time kept unread '") + unread + "', 200 cut", "", unread,
                         "HTTP/1.1 200 OK", "\r\nLast-Modified: " + kTime, unread, false});
        later.push_back(
            {std::string("time kept unread '") + unread + "', 206 whole, other text", "", unread,
             "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(kHalf) + "-" +
                 std::to_string(kSize - 1) + "/" + std::to_string(kSize) +
                 "\r\nContent-Length: " + std::to_string(kSize - kHalf),
             "\r\nLast-Modified: Tue, 15 Dec 2026 10:00:00 +0000", unread, true, true});
        later.push_back({std::string("time told unread '") + unread + "', 200 cut", "", kTime,
                         "HTTP/1.1 200 OK", std::string("\r\nLast-Modified: ") + unread, kTime,
                         false});
    }
    // Times told to a fraction of a second (an MDTM form) are the same only to that fraction,
    // and go back as told.
    const std::string whole_rest = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                   std::to_string(kHalf) + "-" + std::to_string(kSize - 1) + "/" +
                                   std::to_string(kSize) +
                                   "\r\nContent-Length: " + std::to_string(kSize - kHalf);
    later.push_back({"fraction kept .1, told .9, 206 whole", "", "20261214100000.1", whole_rest,
                     "\r\nLast-Modified: 20261214100000.9", "20261214100000.1", true, true});
    later.push_back({"fraction kept .5, told .50, 206 whole", "", "20261214100000.5", whole_rest,
                     "\r\nLast-Modified: 20261214100000.50", "20261214100000.5", true});
    for (const Later& c : later) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Downloads());
        std::filesystem::create_directories(Downloads());
        HttpTestServer server([&](const std::string&, int, int index) {
            if (index == 0 && c.whole) {
                return HttpTestServer::Reply{c.status + c.validators + "\r\n\r\n" +
                                             first.body.substr(kHalf)};
            }
            // Each later answer is a 200 under the validators the first told, without length,
            // cut (a first answer that starts over is left at its first bytes).
            HttpTestServer::Reply reply{(index == 0 ? c.status : "HTTP/1.1 200 OK") + c.validators +
                                        "\r\n\r\n" + first.body.substr(0, kCut)};
            reply.close = true;
            return reply;
        });
        const std::string url = server.Url("/known.bin");
        std::ofstream(Downloads() + "/known.bin.part", std::ios::binary) << Pattern(0, kHalf);
        SidecarFile(Downloads() + "/known.bin.part.info")
            << "url=" << url << "\netag=" << c.etag << "\nlast-modified=" << c.kept_time
            << "\nsize=" << kSize << "\n";
        const std::int32_t id = Create(url, "known.bin", true);
        ASSERT_GT(id, 0);
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        if (c.whole && !c.apart) {
            EXPECT_EQ(Info(id).state, 11);
            EXPECT_TRUE(ReadHostFile(Downloads() + "/known.bin") == first.body);
        } else {
            EXPECT_EQ(Info(id).state, 12);
            EXPECT_FALSE(std::filesystem::exists(Downloads() + "/known.bin"));
        }
        ASSERT_FALSE(server.requests().empty());
        EXPECT_EQ(Header(server.requests()[0], "If-Range"), c.if_range);
        ASSERT_EQ(api_.delete_task(id), 0);
    }
    // A resume that must start over (a 416, a 206 from another offset, a 200 under the same tag
    // with another length), whose start over is stopped, or whose engine ends, before its
    // first byte: the size known still holds for the next answer, a cut 200 of the same tag
    // without a length.
    enum class Over { k416, kOtherOffset, kOtherLength };
    for (const Over over : {Over::k416, Over::kOtherOffset, Over::kOtherLength}) {
        for (const bool restart : {false, true}) {
            SCOPED_TRACE(std::string(over == Over::k416           ? "416"
                                     : over == Over::kOtherOffset ? "206 from another offset"
                                                                  : "200 of another length") +
                         (restart ? ", engine ended" : ", stopped") + " before the first byte");
            std::filesystem::remove_all(Downloads());
            std::filesystem::create_directories(Downloads());
            HttpTestServer server([&](const std::string&, int, int index) {
                HttpTestServer::Reply reply;
                if (index == 0 && over == Over::k416) {
                    reply.bytes = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n";
                } else if (index == 0 && over == Over::kOtherOffset) {
                    reply = Part(first, 0, kSize, kSize);
                } else if (index == 0) {
                    reply.bytes = "HTTP/1.1 200 OK\r\nETag: " + first.etag +
                                  "\r\nContent-Length: " + std::to_string(kSize + 1) + "\r\n\r\n" +
                                  first.body.substr(0, kHalf);
                } else if (index == 1) {
                    reply.hang = true;
                    return reply;
                } else {
                    reply.bytes = "HTTP/1.1 200 OK\r\nETag: " + first.etag + "\r\n\r\n" +
                                  first.body.substr(0, kCut);
                }
                reply.close = true;
                return reply;
            });
            const std::string url = server.Url("/known.bin");
            std::ofstream(Downloads() + "/known.bin.part", std::ios::binary) << Pattern(0, kHalf);
            SidecarFile(Downloads() + "/known.bin.part.info")
                << "url=" << url << "\netag=" << first.etag << "\nsize=" << kSize << "\n";
            std::int32_t id = Create(url, "known.bin", true);
            ASSERT_GT(id, 0);
            ASSERT_EQ(api_.start_task(id), 0);
            ASSERT_TRUE(
                platform::testing::PumpUntil([&] { return server.requests().size() >= 2; }, 30s));
            if (restart) {
                ASSERT_EQ(api_.uninit(), 0);
                ASSERT_EQ(api_.init(nullptr), 0);
                id = Create(url, "known.bin", true);
                ASSERT_GT(id, 0);
            } else {
                ASSERT_EQ(api_.stop_task(id), 0);
                ASSERT_TRUE(WaitFor(id, {10}));
            }
            ASSERT_EQ(api_.start_task(id), 0);
            ASSERT_TRUE(WaitFor(id, {11, 12}));
            EXPECT_EQ(Info(id).state, 12);
            EXPECT_FALSE(std::filesystem::exists(Downloads() + "/known.bin"));
            EXPECT_EQ(server.requests().size(), 3u);
            ASSERT_EQ(api_.delete_task(id), 0);
        }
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
        ASSERT_EQ(api_.delete_task(id), 0);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Downloads()),
                                std::filesystem::directory_iterator()),
                  1);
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
        std::string kept = "";     // the name the sidecar gave the whole file
        std::string at = "w.bin";  // where the whole file lies (a user's file takes "w.bin")
        bool names_file = false;   // the sidecar names the whole file (as a completion's does)
    } cases[] = {
        {"the task's URL, the size kept", server.Url("/w.bin"), kSize, true},
        {"another size", server.Url("/w.bin"), kSize - 1, false},
        {"another URL", server.Url("/other.bin"), kSize, false},
        {"the name kept, a user's file under the task's", server.Url("/w.bin"), kSize, true,
         "w (1).bin", "w (1).bin", true},
        {"the name kept, nothing under it", server.Url("/w.bin"), kSize, false, "w (1).bin"},
        // An older sidecar naming no file tells no file under another name: one of the size
        // there (the user's) is not the download.
        {"the name kept, no file named", server.Url("/w.bin"), kSize, false, "w (1).bin",
         "w (1).bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Downloads());
        std::filesystem::create_directories(Downloads());
        if (c.at != "w.bin")
            std::ofstream(Downloads() + "/w.bin") << "the user's own";
        std::ofstream(Downloads() + "/" + c.at, std::ios::binary) << Pattern(0, c.file);
        std::string file;
        if (c.names_file) {
            const platform::unique_handle whole(CreateFileW(
                (std::wstring(L"C:\\downloads\\") + std::wstring(c.at.begin(), c.at.end())).c_str(),
                FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
            file = ferrowin::IdentityOfOpenFile(whole.get());
            ASSERT_FALSE(file.empty());
        }
        SidecarFile(Downloads() + "/w.bin.part.info")
            << "url=" << c.url << "\netag=\"v1\"\nsize=" << kSize << "\n"
            << (c.kept.empty() ? "" : "name=" + c.kept + "\n")
            << (file.empty() ? "" : "file=" + file + "\n");
        const std::size_t asked = server.requests().size();
        const std::int32_t id = Create(server.Url("/w.bin"), "w.bin", true);
        ASSERT_GT(id, 0);
        // Complete as soon as it is made: a caller learns it without starting it.
        EXPECT_EQ(Info(id).state, c.complete ? 11 : 0);
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        const Progress info = Info(id);
        EXPECT_EQ(info.state, 11);
        EXPECT_EQ(info.file_size, kSize);
        if (c.complete) {
            EXPECT_EQ(info.name, c.at);
            EXPECT_EQ(server.requests().size(), asked);
            // What tells the file complete stays until the task is deleted.
            EXPECT_TRUE(std::filesystem::exists(Downloads() + "/w.bin.part.info"));
        } else {
            // Anew under the first free name.
            const std::string fresh = c.at == "w (1).bin" ? "w (2).bin" : "w (1).bin";
            EXPECT_EQ(info.name, fresh);
            EXPECT_TRUE(ReadHostFile(Downloads() + "/" + fresh) == Pattern(0, kSize));
        }
        ASSERT_EQ(api_.delete_task(id), 0);
        if (c.complete) {
            EXPECT_FALSE(std::filesystem::exists(Downloads() + "/w.bin.part.info"));
        }
    }
}

// A completed task keeps the sidecar that tells its file complete until it is deleted: an
// engine that ends before (its process killed before the completion was taken in) finds the
// file complete when the task is continued, whether or not the server told the length and
// whether or not a user's file took the task's name meanwhile. Nothing is asked again, and
// once the task is deleted nothing but the file (and the user's) is left.
TEST_F(EngineTest, ACompletionKeepsItsSidecarUntilTheTaskIsDeleted) {
    constexpr std::uint64_t kSize = 96 << 10;
    const struct {
        const char* what;
        bool length;
        bool user_file;
    } cases[] = {
        {"length", true, false},
        {"no length", false, false},
        {"length, a user's file", true, true},
        {"no length, a user's file", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Downloads());
        std::filesystem::create_directories(Downloads());
        HttpTestServer server([&](const std::string&, int, int) {
            // The task's name was chosen before it asked: a user's file takes it now.
            if (c.user_file)
                std::ofstream(Downloads() + "/w.bin") << "the user's own";
            HttpTestServer::Reply reply{
                "HTTP/1.1 200 OK\r\n" +
                (c.length ? "Content-Length: " + std::to_string(kSize) + "\r\n" : std::string()) +
                "Connection: close\r\n\r\n" + Pattern(0, kSize)};
            reply.close = true;
            return reply;
        });
        const std::string done = c.user_file ? "w (1).bin" : "w.bin";
        std::int32_t id = Create(server.Url("/w.bin"), "w.bin");
        ASSERT_GT(id, 0);
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        ASSERT_EQ(Info(id).state, 11);
        EXPECT_EQ(Info(id).name, done);
        EXPECT_TRUE(std::filesystem::exists(Downloads() + "/w.bin.part.info"));
        // The engine ends with the task not deleted; the next one continues it.
        api_.uninit();
        ASSERT_EQ(api_.init(nullptr), 0);
        id = Create(server.Url("/w.bin"), "w.bin", true);
        ASSERT_GT(id, 0);
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        const Progress info = Info(id);
        EXPECT_EQ(info.state, 11);
        EXPECT_EQ(info.name, done);
        EXPECT_EQ(info.file_size, kSize);
        EXPECT_EQ(server.requests().size(), 1u);
        ASSERT_EQ(api_.delete_task(id), 0);
        std::set<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(Downloads()))
            files.insert(entry.path().filename().string());
        std::set<std::string> expected{done};
        if (c.user_file)
            expected.insert("w.bin");
        EXPECT_EQ(files, expected);
        EXPECT_TRUE(ReadHostFile(Downloads() + "/" + done) == Pattern(0, kSize));
    }
}

// A whole file is known by itself, never by its size alone: another file of its very size put
// in its place makes the completion a failure while the task is there (a file gone leaves it
// complete), and is never found complete by a task continued after the engine ended.
TEST_F(EngineTest, AWholeFileReplacedByAnotherOfItsSizeIsNotTheDownload) {
    constexpr std::uint64_t kSize = 40 << 10;
    HttpTestServer server([&](const std::string& r, int, int) { return Serve(r, kSize); });
    enum class Then { kReplaced, kRemoved, kReplacedWhileDown, kPartialPutWhileDown };
    for (const Then then :
         {Then::kReplaced, Then::kRemoved, Then::kReplacedWhileDown, Then::kPartialPutWhileDown}) {
        SCOPED_TRACE(static_cast<int>(then));
        std::filesystem::remove_all(Downloads());
        std::filesystem::create_directories(Downloads());
        std::int32_t id = Create(server.Url("/w.bin"), "w.bin");
        ASSERT_GT(id, 0);
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        ASSERT_EQ(Info(id).state, 11);
        const std::string users(kSize, 'U');
        const auto replace = [&] {
            std::ofstream(Downloads() + "/users", std::ios::binary) << users;
            std::filesystem::rename(Downloads() + "/users", Downloads() + "/w.bin");
        };
        if (then == Then::kPartialPutWhileDown) {
            // Beside the completion's sidecar: never continued, the download complete as it was.
            api_.uninit();
            std::ofstream(Downloads() + "/w.bin.part", std::ios::binary) << users.substr(0, 999);
            ASSERT_EQ(api_.init(nullptr), 0);
            const std::size_t asked = server.requests().size();
            id = Create(server.Url("/w.bin"), "w.bin", true);
            ASSERT_GT(id, 0);
            EXPECT_EQ(Info(id).state, 11);
            ASSERT_EQ(api_.start_task(id), 0);
            ASSERT_TRUE(WaitFor(id, {11, 12}));
            EXPECT_EQ(Info(id).state, 11);
            EXPECT_EQ(Info(id).name, "w.bin");
            EXPECT_EQ(server.requests().size(), asked);
            ASSERT_EQ(api_.delete_task(id), 0);
            EXPECT_TRUE(ReadHostFile(Downloads() + "/w.bin.part") == users.substr(0, 999));
            EXPECT_FALSE(std::filesystem::exists(Downloads() + "/w.bin.part.info"));
            EXPECT_TRUE(ReadHostFile(Downloads() + "/w.bin") == Pattern(0, kSize));
            continue;
        }
        if (then == Then::kReplacedWhileDown) {
            api_.uninit();
            replace();
            ASSERT_EQ(api_.init(nullptr), 0);
            const std::size_t asked = server.requests().size();
            id = Create(server.Url("/w.bin"), "w.bin", true);
            ASSERT_GT(id, 0);
            EXPECT_NE(Info(id).state, 11);
            ASSERT_EQ(api_.start_task(id), 0);
            ASSERT_TRUE(WaitFor(id, {11, 12}));
            EXPECT_EQ(Info(id).state, 11);
            EXPECT_EQ(Info(id).name, "w (1).bin");
            EXPECT_GT(server.requests().size(), asked);
        } else {
            if (then == Then::kReplaced)
                replace();
            else
                std::filesystem::remove(Downloads() + "/w.bin");
            EXPECT_EQ(Info(id).state, then == Then::kReplaced ? 12 : 11);
        }
        ASSERT_EQ(api_.delete_task(id), 0);
        if (then != Then::kRemoved)
            EXPECT_TRUE(ReadHostFile(Downloads() + "/w.bin") == users);
    }
}

// A run ended (killed) around a completion leaves a partial file and its sidecar: the engine
// never throws away what it holds. A partial file of just the whole size its own sidecar keeps
// (a size a server told, or the one a completion recorded with the name) is complete without
// asking, whether the continued task meets it when it is made or when it starts; a 416 that
// tells the size held as the file's, under validators that tell no other file, completes it
// the same way. Anything else (no size ever told, a byte short, another answer) asks, and a
// refused continue starts over; a byte long is no start of the file and starts over at once. The
// partial file's bytes differ from the served file's, so the file shows which of them it is.
TEST_F(EngineTest, AWholeHeldFileIsNeverThrownAway) {
    constexpr std::uint64_t kSize = 48 << 10;
    const std::string held_bytes = Pattern(7, kSize + 1);
    enum State { kCompleting, kWhole, kUnknown, kShort, kLong };
    enum Answer { k416Held, k416Other, k416Bare, k206Empty, k200 };
    const char* const states[] = {"completion's sidecar, whole", "size kept, whole",
                                  "no size told, whole", "a byte short", "a byte long"};
    const char* const answers[] = {"416 of the size held", "416 of another size",
                                   "416 without Content-Range", "206 of no bytes", "200 whole"};
    for (const bool at_start : {false, true}) {
        for (const State state : {kCompleting, kWhole, kUnknown, kShort, kLong}) {
            for (const Answer answer : {k416Held, k416Other, k416Bare, k206Empty, k200}) {
                SCOPED_TRACE(
                    std::string(at_start ? "made, then found at start: " : "found made: ") +
                    states[state] + ", " + answers[answer]);
                std::filesystem::remove_all(Downloads());
                std::filesystem::create_directories(Downloads());
                const std::uint64_t part = state == kShort  ? kSize - 1
                                           : state == kLong ? kSize + 1
                                                            : kSize;
                HttpTestServer server([&](const std::string& request, int, int) {
                    if (Header(request, "Range").empty())
                        return Serve(request, kSize);
                    const std::string total = std::to_string(answer == k416Held ? part : part + 1);
                    switch (answer) {
                        case k416Held:
                        case k416Other:
                            return HttpTestServer::Reply{
                                "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                total + "\r\nContent-Length: 0\r\n\r\n"};
                        case k416Bare:
                            return HttpTestServer::Reply{
                                "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n"};
                        case k206Empty:
                            return HttpTestServer::Reply{
                                "HTTP/1.1 206 Partial Content\r\nContent-Length: 0\r\n\r\n"};
                        case k200:
                            break;
                    }
                    return Serve(request, kSize, true);
                });
                const std::string url = server.Url("/h.bin");
                const auto leave = [&] {
                    std::ofstream(Downloads() + "/h.bin.part", std::ios::binary)
                        << held_bytes.substr(0, part);
                    SidecarFile(Downloads() + "/h.bin.part.info")
                        << "url=" << url
                        << "\netag=\"v1\"\nsize=" << (state == kUnknown ? 0 : kSize) << "\n"
                        << (state == kCompleting ? "name=h.bin\n" : "");
                };
                if (!at_start)
                    leave();
                const std::int32_t id = Create(url, "h.bin", true);
                ASSERT_GT(id, 0);
                const bool whole = state == kCompleting || state == kWhole;
                if (at_start)
                    leave();
                else
                    EXPECT_EQ(Info(id).state, whole ? 11 : 0);
                ASSERT_EQ(api_.start_task(id), 0);
                ASSERT_TRUE(WaitFor(id, {11, 12}));
                const bool kept = whole || (state == kUnknown && answer == k416Held);
                // A partial file longer than the size kept is started over without a range.
                const std::size_t asked = whole                                      ? 0
                                          : kept || answer == k200 || state == kLong ? 1
                                                                                     : 2;
                const Progress info = Info(id);
                EXPECT_EQ(info.state, 11);
                EXPECT_EQ(info.name, "h.bin");
                EXPECT_EQ(info.file_size, kSize);
                EXPECT_EQ(server.requests().size(), asked);
                EXPECT_TRUE(ReadHostFile(Downloads() + "/h.bin") ==
                            (kept ? held_bytes.substr(0, kSize) : Pattern(0, kSize)));
                // The sidecar tells the file complete until the task is deleted, then goes.
                EXPECT_TRUE(std::filesystem::exists(Downloads() + "/h.bin.part.info"));
                ASSERT_EQ(api_.delete_task(id), 0);
                std::set<std::string> files;
                for (const auto& entry : std::filesystem::directory_iterator(Downloads()))
                    files.insert(entry.path().filename().string());
                EXPECT_EQ(files, std::set<std::string>{"h.bin"});
            }
        }
    }
    // A continue after a 206 cut short holds less than the size that 206 told: a 416 telling
    // the bytes held (or the size kept) as the file's tells another file, and starts over.
    for (const bool told_held : {true, false}) {
        SCOPED_TRACE(told_held ? "206 cut short, then 416 of the size held"
                               : "206 cut short, then 416 of the size kept");
        constexpr std::uint64_t kCut = kSize * 3 / 4;
        std::filesystem::remove_all(Downloads());
        std::filesystem::create_directories(Downloads());
        const Version v{"\"v1\"", Pattern(0, kSize)};
        HttpTestServer server([&](const std::string& request, int, int index) {
            if (index == 0) {
                HttpTestServer::Reply reply{
                    "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                    std::to_string(kSize / 2) + "-" + std::to_string(kSize - 1) + "/" +
                    std::to_string(kSize) + "\r\nETag: \"v1\"\r\n\r\n" +
                    v.body.substr(kSize / 2, kCut - kSize / 2)};
                reply.close = true;
                return reply;
            }
            if (index == 1) {
                return HttpTestServer::Reply{
                    "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                    std::to_string(told_held ? kCut : kSize) + "\r\nContent-Length: 0\r\n\r\n"};
            }
            return Honour(request, v);
        });
        const std::string url = server.Url("/h.bin");
        std::ofstream(Downloads() + "/h.bin.part", std::ios::binary) << Pattern(0, kSize / 2);
        SidecarFile(Downloads() + "/h.bin.part.info")
            << "url=" << url << "\netag=\"v1\"\nsize=" << kSize << "\n";
        const std::int32_t id = Create(url, "h.bin", true);
        ASSERT_GT(id, 0);
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        EXPECT_EQ(Info(id).state, 11);
        EXPECT_TRUE(ReadHostFile(Downloads() + "/h.bin") == v.body);
        ASSERT_EQ(server.requests().size(), 3u);
        EXPECT_EQ(Header(server.requests()[1], "Range"), "bytes=" + std::to_string(kCut) + "-");
        ASSERT_EQ(api_.delete_task(id), 0);
    }
}

// A run killed while it writes a sidecar leaves the sidecar as it was (or none) and the new
// text beside it, cut short or whole: that text is never taken for the sidecar, and the next
// write of the sidecar (or the deletion of the task's files, for a first write) leaves no whole
// one. A text cut short cannot be told from another's file under that name: it stays, passed
// by. Every write: the first answer's, a start over's (KeepKnown), a new URL's and a
// completion's.
TEST_F(EngineTest, ASidecarWriteCutShortLeavesNothingPastTheNextWrite) {
    namespace fs = std::filesystem;
    constexpr std::uint64_t kSize = 40 << 10;
    HttpTestServer server([&](const std::string& r, int, int) { return Serve(r, kSize); });
    const std::string url = server.Url("/n.bin");
    const std::string old_url = server.Url("/old.bin");
    const std::string part = Downloads() + "/n.bin.part";
    const std::string sidecar = part + ".info";
    const auto text = [&](const std::string& of, const std::string& name) {
        return "url=" + of +
               "\nreferer=\netag=\"v1\"\nlast-modified=\nsize=" + std::to_string(kSize) + "\n" +
               (name.empty() ? "" : "name=" + name + "\n");
    };
    enum Road { kFirst, kFirstIn, kStartOver, kNewUrl, kCompletion };
    const char* const roads[] = {"first answer's", "first answer's, in", "start over's",
                                 "new URL's", "completion's"};
    for (const Road road : {kFirst, kFirstIn, kStartOver, kNewUrl, kCompletion}) {
        for (const bool whole : {false, true}) {
            SCOPED_TRACE(std::string(roads[road]) + (whole ? ", new text whole" : ", cut short"));
            fs::remove_all(Downloads());
            fs::create_directories(Downloads());
            // The files as the kill left them: the partial file and sidecar the write found,
            // and its new text.
            std::string written;
            switch (road) {
                case kFirst:
                    // No partial file yet: it is made once the sidecar is in.
                    written = text(url, "");
                    break;
                case kFirstIn:
                    // The sidecar in, the partial file not made yet.
                    std::ofstream(sidecar) << text(url, "");
                    written = text(url, "");
                    break;
                case kStartOver:
                    std::ofstream(part, std::ios::binary);
                    std::ofstream(sidecar) << text(url, "");
                    written = text(url, "");
                    break;
                case kNewUrl:
                    std::ofstream(part, std::ios::binary) << Pattern(0, kSize / 2);
                    std::ofstream(sidecar) << text(old_url, "");
                    written = text(url, "");
                    break;
                case kCompletion:
                    std::ofstream(part, std::ios::binary) << Pattern(0, kSize);
                    std::ofstream(sidecar) << text(url, "");
                    written = text(url, "n.bin");
                    break;
            }
            if (road != kFirstIn) {
                std::ofstream(sidecar + ".new") << (whole ? written : written.substr(0, 20));
            }
            const std::size_t asked = server.requests().size();
            // A new URL's rewrite is sent again by the caller, which knows the URL it gave.
            if (road == kNewUrl) {
                const std::string target = std::string(kFolder) + "\\n.bin";
                ASSERT_EQ(api_.update_datafile_of(target.c_str(), target.size(), old_url.c_str(),
                                                  old_url.size(), url.c_str(), url.size(), "", 0),
                          0);
            }
            const std::int32_t id = Create(url, "n.bin", true);
            ASSERT_GT(id, 0);
            ASSERT_EQ(api_.start_task(id), 0);
            ASSERT_TRUE(WaitFor(id, {11, 12}));
            const Progress info = Info(id);
            EXPECT_EQ(info.state, 11);
            const std::string landed = "n.bin";
            EXPECT_EQ(info.name, landed);
            EXPECT_TRUE(ReadHostFile(Downloads() + "/" + landed) == Pattern(0, kSize));
            EXPECT_EQ(server.requests().size() - asked, road == kCompletion ? 0u : 1u);
            const bool cutLeft = road != kFirstIn && !whole;
            EXPECT_EQ(fs::exists(sidecar + ".new"), cutLeft);
            ASSERT_EQ(api_.delete_task(id), 0);
            // The caller deletes what is left of the task's files.
            ferrowin::DeleteOwnTempFiles(ferrowin::Widen(std::string(kFolder) + "\\n.bin"), url, 0);
            std::set<std::string> files;
            for (const auto& entry : fs::directory_iterator(Downloads()))
                files.insert(entry.path().filename().string());
            std::set<std::string> left{"n.bin"};
            if (cutLeft)
                left.insert("n.bin.part.info.new");
            EXPECT_EQ(files, left);
        }
    }
}

// A download's first files at its name: a sidecar that cannot be written leaves no partial file
// behind (one no sidecar names would be no one's).
TEST_F(EngineTest, AFirstSidecarThatCannotBeWrittenLeavesNoPartialFile) {
    namespace fs = std::filesystem;
    constexpr std::uint64_t kSize = 40 << 10;
    HttpTestServer server([&](const std::string& r, int, int) { return Serve(r, kSize); });
    fs::remove_all(Downloads());
    // Every name the sidecar's new text may take is a folder that stays.
    for (int n = 0; n < 100; ++n) {
        fs::create_directories(Downloads() + "/n.bin.part.info.new" +
                               (n == 0 ? std::string() : std::to_string(n)) + "/kept");
    }
    const std::int32_t id = Create(server.Url("/n.bin"), "n.bin", false);
    ASSERT_GT(id, 0);
    ASSERT_EQ(api_.start_task(id), 0);
    ASSERT_TRUE(WaitFor(id, {11, 12}));
    EXPECT_EQ(Info(id).state, 12);
    EXPECT_FALSE(fs::exists(Downloads() + "/n.bin.part"));
    ASSERT_EQ(api_.delete_task(id), 0);
}

// Entries planted at the names the engine writes beside a download (the partial file, the
// sidecar's new text) never take a write: the victim a link names is unchanged, and the
// download lands whole under the name the task reports. One at the partial file (a link to
// nothing too) stays as it is, and so does one at the sidecar's new text that holds no text a
// write made (a link, another's file, a folder): the write passes it by.
TEST_F(EngineTest, PlantedEntriesBesideTheTargetNeverTakeTheWrite) {
    namespace fs = std::filesystem;
    constexpr std::uint64_t kSize = 100000;
    HttpTestServer server([&](const std::string& r, int, int) { return Serve(r, kSize); });
    enum Kind { kLink, kFile, kFolder, kDanglingLink, kNote };
    const struct {
        const char* what;
        const char* planted;
        Kind kind;
        bool continued;    // a continued task with a sidecar of its own URL beside it
        const char* name;  // the name the download lands at
    } cases[] = {
        {"link at the sidecar's new text", "t.bin.part.info.new", kLink, false, "t.bin"},
        {"file at the sidecar's new text", "t.bin.part.info.new", kFile, false, "t.bin"},
        {"folder at the sidecar's new text", "t.bin.part.info.new", kFolder, false, "t.bin"},
        {"note that begins as a sidecar at its new text", "t.bin.part.info.new", kNote, true,
         "t.bin"},
        {"link there, continued", "t.bin.part.info.new", kLink, true, "t.bin"},
        {"link at the partial file", "t.bin.part", kLink, false, "t (1).bin"},
        {"link at the sidecar", "t.bin.part.info", kLink, false, "t (1).bin"},
        {"link at the partial file, continued", "t.bin.part", kLink, true, "t (1).bin"},
        {"file at the partial file, continued", "t.bin.part", kFile, true, "t.bin"},
        {"link to nothing at the partial file", "t.bin.part", kDanglingLink, false, "t (1).bin"},
        {"link to nothing at the partial file, continued", "t.bin.part", kDanglingLink, true,
         "t (1).bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Downloads());
        fs::create_directories(Downloads());
        const std::string victim = Downloads() + "/victim.txt";
        std::ofstream(victim) << "victim's";
        const std::string planted = Downloads() + "/" + c.planted;
        if (c.kind == kLink) {
            fs::create_symlink(victim, planted);
        } else if (c.kind == kDanglingLink) {
            fs::create_symlink(Downloads() + "/nothing", planted);
        } else if (c.kind == kFolder) {
            fs::create_directories(planted);
        } else if (c.kind == kNote) {
            std::ofstream(planted) << "url=http://my.note/\n";
        } else {
            // A plain partial file holds the first bytes of the download: it is continued.
            std::ofstream(planted, std::ios::binary) << Pattern(0, 1000);
        }
        if (c.continued) {
            SidecarFile(Downloads() + "/t.bin.part.info")
                << "url=" << server.Url("/t.bin") << "\netag=\"v1\"\nsize=" << kSize << "\n";
        }
        const std::int32_t id = Create(server.Url("/t.bin"), "t.bin", c.continued);
        ASSERT_GT(id, 0);
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        const Progress info = Info(id);
        EXPECT_EQ(info.state, 11);
        EXPECT_EQ(info.name, c.name);
        const std::string landed = Downloads() + "/" + c.name;
        EXPECT_FALSE(fs::is_symlink(landed));
        EXPECT_TRUE(ReadHostFile(landed) == Pattern(0, kSize));
        EXPECT_EQ(ReadHostFile(victim), "victim's");
        EXPECT_FALSE(fs::exists(Downloads() + "/nothing"));
        if (std::string(c.planted) != "t.bin.part.info.new") {
            EXPECT_EQ(fs::is_symlink(planted), c.kind == kLink || c.kind == kDanglingLink);
        } else {
            EXPECT_TRUE(fs::exists(fs::symlink_status(planted)));
            if (c.kind == kFile) {
                EXPECT_TRUE(ReadHostFile(planted) == Pattern(0, 1000));
            } else if (c.kind == kNote) {
                EXPECT_EQ(ReadHostFile(planted), "url=http://my.note/\n");
            }
        }
        ASSERT_EQ(api_.delete_task(id), 0);
    }
}

// A file put at the partial file's name or at its sidecar's while the transfer runs (by a
// rename, which an open file does not stop here) is another's: the download never ends
// finished with it, and it stays as it was put.
TEST_F(EngineTest, AFilePutAtThePartialFilesNamesWhileATransferRunsIsNeverTaken) {
    constexpr std::uint64_t kSize = 400000;
    const std::string bytes(12345, 'U');
    // At the sidecar's name: a note that begins as one, another URL's whole sidecar, and one of
    // the task's URL that names another download's file.
    const std::string note = "url=http://my.note/\n";
    const std::string anothers =
        "url=http://other.example/x.bin\nreferer=\netag=\nlast-modified=\nsize=5\n";
    const std::string same_url = "same URL";
    for (const auto& [at, text] : {std::pair{".part", bytes},
                                   {".part.info", bytes},
                                   {".part.info", note},
                                   {".part.info", anothers},
                                   {".part.info", same_url}}) {
        SCOPED_TRACE(std::string(at) + " " + text.substr(0, 20));
        std::filesystem::remove_all(Downloads());
        std::filesystem::create_directories(Downloads());
        HttpTestServer server([&](const std::string&, int, int) {
            HttpTestServer::Reply reply{"HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: " +
                                        std::to_string(kSize) + "\r\n\r\n" + Pattern(0, kSize)};
            reply.bytesPerSecond = kSize;
            reply.close = true;
            return reply;
        });
        const std::int32_t id = Create(server.Url("/run.bin"), "run.bin");
        ASSERT_GT(id, 0);
        ASSERT_EQ(api_.start_task(id), 0);
        const std::string partial = Downloads() + "/run.bin.part";
        ASSERT_TRUE(platform::testing::PumpUntil(
            [&] {
                std::error_code error;
                return std::filesystem::file_size(partial, error) > 0 && !error &&
                       std::filesystem::exists(partial + ".info");
            },
            std::chrono::seconds(30)));
        const std::string put = Downloads() + "/run.bin" + at;
        const std::string users =
            text != same_url
                ? text
                : "url=" + server.Url("/run.bin") +
                      "\nreferer=\netag=\"v1\"\nlast-modified=\nsize=" + std::to_string(kSize) +
                      "\nfile=9-9-9-9-9\n";
        std::ofstream(Downloads() + "/users", std::ios::binary) << users;
        std::filesystem::rename(Downloads() + "/users", put);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        EXPECT_EQ(Info(id).state, 12);
        EXPECT_TRUE(ReadHostFile(put) == users);
        EXPECT_FALSE(std::filesystem::exists(Downloads() + "/run.bin"));
        ASSERT_EQ(api_.delete_task(id), 0);
        EXPECT_TRUE(ReadHostFile(put) == users);
    }
}

// A sidecar of the task's URL that names a file lying neither at the partial file's name nor
// at a whole file's is another download's: a continued task downloads anew under a free name,
// and the sidecar (and a partial file beside it) stay as they lie.
TEST_F(EngineTest, ASidecarNamingAnotherDownloadsFileIsNeverContinued) {
    namespace fs = std::filesystem;
    constexpr std::uint64_t kSize = 100000;
    HttpTestServer server([&](const std::string& r, int, int) { return Serve(r, kSize); });
    const std::string url = server.Url("/d.bin");
    const std::string sidecar =
        "url=" + url + "\nreferer=\netag=\"v1\"\nlast-modified=\nsize=" + std::to_string(kSize) +
        "\nfile=9-9-9-9-9\n";
    enum Road { kAlone, kBesidePartial, kPutAfterCreate };
    const char* const roads[] = {"alone", "a partial file beside it",
                                 "put once the task took its own partial file"};
    for (const Road road : {kAlone, kBesidePartial, kPutAfterCreate}) {
        SCOPED_TRACE(roads[road]);
        fs::remove_all(Downloads());
        fs::create_directories(Downloads());
        if (road == kPutAfterCreate)
            SidecarFile(Downloads() + "/d.bin.part.info") << "url=" << url << "\netag=\"v1\"";
        else
            std::ofstream(Downloads() + "/d.bin.part.info", std::ios::binary) << sidecar;
        if (road != kAlone)
            std::ofstream(Downloads() + "/d.bin.part", std::ios::binary) << Pattern(0, kSize / 2);
        const std::int32_t id = Create(url, "d.bin", true);
        ASSERT_GT(id, 0);
        if (road == kPutAfterCreate)
            std::ofstream(Downloads() + "/d.bin.part.info", std::ios::binary) << sidecar;
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        const Progress info = Info(id);
        EXPECT_EQ(info.state, 11);
        EXPECT_EQ(info.name, "d (1).bin");
        EXPECT_TRUE(ReadHostFile(Downloads() + "/d (1).bin") == Pattern(0, kSize));
        ASSERT_EQ(api_.delete_task(id), 0);
        EXPECT_EQ(ReadHostFile(Downloads() + "/d.bin.part.info"), sidecar);
        // Another's partial file stays.
        if (road == kBesidePartial)
            EXPECT_TRUE(ReadHostFile(Downloads() + "/d.bin.part") == Pattern(0, kSize / 2));
    }
}

// A download's new URL is written into its own sidecar only: one made from the URL the caller
// names, or from the one a task downloading there had. Whatever else lies at the sidecar's name
// (a note that begins as one, another download's sidecar, a link, a folder) stays as it is, and
// the call answers that it was not rewritten.
TEST_F(EngineTest, OnlyTheDownloadsOwnSidecarTakesANewUrl) {
    namespace fs = std::filesystem;
    const std::string old_url = "http://127.0.0.1:9/old.bin";
    const std::string new_url = "http://127.0.0.1:9/new.bin";
    const auto record = [](const std::string& url) {
        return "url=" + url + "\nreferer=\netag=\"v1\"\nlast-modified=\nsize=7\n";
    };
    enum There { kOwn, kNothing, kNote, kNear, kAnothers, kAnotherDownloads, kLink, kDirectory };
    const char* const theres[] = {"its own sidecar",
                                  "nothing",
                                  "a note",
                                  "its text in a form no write gives",
                                  "another URL's sidecar",
                                  "another download's sidecar of the URL",
                                  "a link to one",
                                  "a folder"};
    enum Call { kFromGiven, kTaskKnows, kNoneKnown };
    const char* const calls[] = {"the URL it was made from given", "a task there knows it",
                                 "no URL known"};
    const std::string sidecar = Downloads() + "/c.bin.part.info";
    const std::string victim = Downloads() + "/victim.info";
    const std::string target = std::string(kFolder) + "\\c.bin";
    for (const Call call : {kFromGiven, kTaskKnows, kNoneKnown}) {
        for (const There there :
             {kOwn, kNothing, kNote, kNear, kAnothers, kAnotherDownloads, kLink, kDirectory}) {
            SCOPED_TRACE(std::string(theres[there]) + ", " + calls[call]);
            fs::remove_all(Downloads());
            fs::create_directories(Downloads());
            std::ofstream(victim) << record(old_url);
            std::string put;
            switch (there) {
                case kOwn:
                    put = record(old_url);
                    break;
                case kNote:
                    put = "url=http://my.note/\n";
                    break;
                case kNear:
                    put = record(old_url) + "name=c/d\n";
                    break;
                case kAnothers:
                    put = record("http://other.example/x.bin");
                    break;
                case kAnotherDownloads:
                    put = record(old_url) + "file=9-9-9-9-9\n";
                    break;
                case kLink:
                    fs::create_symlink(victim, sidecar);
                    break;
                case kDirectory:
                    fs::create_directories(sidecar);
                    break;
                case kNothing:
                    break;
            }
            if (!put.empty())
                std::ofstream(sidecar, std::ios::binary) << put;
            std::int32_t id = 0;
            if (call == kTaskKnows) {
                id = Create(old_url, "c.bin", true);
                ASSERT_GT(id, 0);
            }
            const std::int32_t answer =
                call == kFromGiven ? api_.update_datafile_of(target.c_str(), target.size(),
                                                             old_url.c_str(), old_url.size(),
                                                             new_url.c_str(), new_url.size(), "", 0)
                                   : api_.update_datafile(target.c_str(), target.size(),
                                                          new_url.c_str(), new_url.size(), "", 0);
            const bool rewritten = there == kOwn && call != kNoneKnown;
            EXPECT_EQ(answer, rewritten || there == kNothing ? 0 : strathmere::kWrongState);
            if (there == kDirectory) {
                EXPECT_TRUE(fs::is_directory(sidecar));
            } else if (there == kLink) {
                EXPECT_TRUE(fs::is_symlink(sidecar));
            } else if (there == kNothing) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(sidecar)));
            } else {
                EXPECT_EQ(ReadHostFile(sidecar), rewritten ? record(new_url) : put);
            }
            EXPECT_EQ(ReadHostFile(victim), record(old_url));
            if (id != 0)
                ASSERT_EQ(api_.delete_task(id), 0);
        }
    }
}

// A file the user puts at a download's partial file name while the server holds its answer (a
// continue's, or a new task's first) is never the task's: whatever the answer, it stays byte
// for byte as put (also through a hard link, or under the name in other letters), and the task
// either fails on it or downloads anew under a free name, never ending with it.
TEST_F(EngineTest, AFilePutWhileTheAnswerIsHeldIsNeverTouched) {
    namespace fs = std::filesystem;
    constexpr std::uint64_t kSize = 400000;
    constexpr std::uint64_t kHeld = 60000;
    const Version first{"\"v1\"", Pattern(0, kSize)};
    const Version longer{"\"v1\"", Pattern(5, 500000)};
    const Version shorter{"\"v1\"", Pattern(9, 450000)};
    const std::string refused = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                std::to_string(kSize) + "\r\nContent-Length: 0\r\n\r\n";
    enum Put { kFile, kWithSidecar, kHardLink, kOtherCase };
    const struct {
        const char* what;
        bool continued;    // a task continuing the first kHeld bytes, else a new task
        const char* kept;  // the sidecar beside them
        HttpTestServer::Reply held;
        const Version* served;  // what any later request is answered with
        Put put;
        std::int32_t state;
    } cases[] = {
        {"continue answered 206 of another total", true, "etag=\"v1\"\nsize=400000\n",
         Part(longer, kHeld, 500000, 500000), &longer, kFile, 11},
        {"continue answered 200 of another length", true, "etag=\"v1\"\nsize=400000\n",
         Whole(shorter), &shorter, kFile, 11},
        {"continue answered 416", true, "etag=\"v1\"\nsize=400000\n", {refused}, &first, kFile, 11},
        {"continue without validators answered 416", true, "", {refused}, &first, kFile, 11},
        {"continue answered the same file", true, "etag=\"v1\"\nsize=400000\n",
         Part(first, kHeld, kSize, kSize), &first, kFile, 12},
        {"new task's first answer, file at the partial name", false, "", Whole(first), &first,
         kFile, 12},
        {"new task's first answer, files at both names", false, "", Whole(first), &first,
         kWithSidecar, 12},
        {"new task's first answer, hard link at the partial name", false, "", Whole(first), &first,
         kHardLink, 12},
        {"new task's first answer, the name in other letters", false, "", Whole(first), &first,
         kOtherCase, 12},
    };
    const std::string users(12345, 'U');
    const std::string users_sidecar = "the user's own notes\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Downloads());
        fs::create_directories(Downloads());
        std::atomic<bool> asked{false}, put{false};
        HttpTestServer server([&](const std::string& request, int, int index) {
            if (index > 0)
                return Honour(request, *c.served);
            asked = true;
            for (int wait = 0; wait < 3000 && !put; ++wait)
                std::this_thread::sleep_for(10ms);
            HttpTestServer::Reply reply = c.held;
            reply.close = true;
            return reply;
        });
        const std::string url = server.Url("/a.bin");
        if (c.continued) {
            std::ofstream(Downloads() + "/a.bin.part", std::ios::binary) << Pattern(0, kHeld);
            SidecarFile(Downloads() + "/a.bin.part.info") << "url=" << url << "\n" << c.kept;
        }
        const std::int32_t id = Create(url, "a.bin", c.continued);
        ASSERT_GT(id, 0);
        ASSERT_EQ(api_.start_task(id), 0);
        ASSERT_TRUE(platform::testing::PumpUntil([&] { return asked.load(); }, 30s));
        // The user's file, put by a rename over the partial file's name.
        const std::string users_file = Downloads() + "/users.bin";
        std::ofstream(users_file, std::ios::binary) << users;
        const std::string at = Downloads() + (c.put == kOtherCase ? "/A.BIN.PART" : "/a.bin.part");
        if (c.put == kHardLink) {
            fs::create_hard_link(users_file, Downloads() + "/linked");
            fs::rename(Downloads() + "/linked", at);
        } else {
            fs::copy_file(users_file, Downloads() + "/putting");
            fs::rename(Downloads() + "/putting", at);
        }
        if (c.put == kWithSidecar) {
            std::ofstream(Downloads() + "/putting") << users_sidecar;
            fs::rename(Downloads() + "/putting", at + ".info");
        }
        put = true;
        ASSERT_TRUE(WaitFor(id, {11, 12}));
        const Progress info = Info(id);
        EXPECT_EQ(info.state, c.state);
        if (info.state == 11) {
            EXPECT_NE(Downloads() + "/" + info.name, at);
            EXPECT_TRUE(ReadHostFile(Downloads() + "/" + info.name) == c.served->body);
        }
        ASSERT_EQ(api_.delete_task(id), 0);
        EXPECT_TRUE(ReadHostFile(at) == users);
        EXPECT_TRUE(ReadHostFile(users_file) == users);
        if (c.put == kWithSidecar)
            EXPECT_EQ(ReadHostFile(at + ".info"), users_sidecar);
    }
}

}  // namespace
