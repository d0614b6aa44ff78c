// The rules the URL library and the engine share, tested on their own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "ferrowin_rules.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace {

TEST(RulesTest, RedactUrlMasksTheWholePassword) {
    const struct {
        const char* url;
        const char* redacted;
    } cases[] = {
        {"http://user:pw@host/f", "http://user:***@host/f"},
        // The parser takes the last '@' of the authority, so the mask must too.
        {"http://user:p@ss@host/f", "http://user:***@host/f"},
        {"ftp://user:a@b@c@host:21/x?y=@z", "ftp://user:***@host:21/x?y=@z"},
        // An '@' in the path is no user information.
        {"http://host/a@b", "http://host/a@b"},
        {"http://user@host/f", "http://user@host/f"},
        // Not a URL the parser takes: nothing up to the last '@' of the authority stays.
        {"1http://user:p@ss@host/f", "***@host/f"},
        // A scheme-relative URL's authority starts after its leading "//".
        {"//user:pw@host/f", "***@host/f"},
        {"//host/a@b", "//host/a@b"},
        // One slash, backslashes or both after the scheme, or starting the text, start the
        // authority as well. A backslash does not end it, as ParseUrl reads it.
        {"http:/user:pw@host/f", "***@host/f"},
        {"http:\\\\user:pw@host\\f", "***@host\\f"},
        {"http:/\\user:pw@host/f", "***@host/f"},
        {"\\\\user:pw@host/f", "***@host/f"},
        {"http://u:p\\x@host/f", "http://u:***@host/f"},
        // A reader takes these for the same URL with its authority: no slash after a special
        // scheme, tab or line breaks among the slashes, leading blanks and controls.
        {"http:user:pw@host/f", "***@host/f"},
        {" https:user:pw@host/f", "***@host/f"},
        {"\x01FTP:user:pw@host/f", "***@host/f"},
        {"http:/\t/user:pw@host/f", "***@host/f"},
        {"http:/\n/user:pw@host/f", "***@host/f"},
        {"http:\t//user:pw@host/f", "***@host/f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ferrowin::RedactUrl(c.url), c.redacted) << c.url;
    }
}

// Log lines keep no user information of any URL in them, user name included.
TEST(RulesTest, MaskUserInfoMasksEveryUrlsUserWhole) {
    const struct {
        const char* text;
        const char* masked;
    } cases[] = {
        {"url=https://TOKEN@host/f ref=", "url=https://***@host/f ref="},
        {"url=http://user:p@ss@host/f", "url=http://***@host/f"},
        {"a=ftp://u@h b=http://v:w@k:80?q=@x", "a=ftp://***@h b=http://***@k:80?q=@x"},
        // A blank inside the user name does not end the authority.
        {"url=http://to ken@host/", "url=http://***@host/"},
        {"url=http://host/a@b", "url=http://host/a@b"},
        {"no url at all @ here", "no url at all @ here"},
        // What follows the authority is masked too when it looks like one.
        {"url=http://a://b@host/", "url=http://a://***@host/"},
        {"url=http://tok@host", "url=http://***@host"},
        // Scheme-relative URLs and upper-case schemes alike.
        {"ref=//u:p@host/page folder=x", "ref=//***@host/page folder=x"},
        {"//TOKEN@host", "//***@host"},
        {"url=HTTP://TOKEN@host/", "url=HTTP://***@host/"},
        // One slash, backslashes or both start an authority too; a backslash does not end it,
        // so what either reading takes for user information is masked.
        {"ref=http:/t:s@host/p x", "ref=http:/***@host/p x"},
        {"ref=http:\\\\t:s@host\\p", "ref=http:\\\\***@host\\p"},
        {"ref=http:/\\t:s@host/p", "ref=http:/\\***@host/p"},
        {"ref=\\\\t:s@host/p", "ref=\\\\***@host/p"},
        {"\\t:s@host/p", "\\***@host/p"},
        {"url=http://host\\a@b", "url=http://***@b"},
        {"dir=C:\\data\\dl url=http://host/a@b", "dir=C:\\data\\dl url=http://host/a@b"},
        // A reader's other roads to the same authority: no slash after a special scheme (any
        // case, after a blank), tab, CR or LF among the slashes, in the scheme or the user
        // information; a user alone, percent-encoded '@' and ':' inside the user information.
        {"ref=http:t:s@host/p x", "ref=http:***@host/p x"},
        {"ref= https:t:s@host/", "ref= https:***@host/"},
        {"url=FTP:TOKEN@host/", "url=FTP:***@host/"},
        {"url=wss:t%40x:s%3Ay@host", "url=wss:***@host"},
        {"ref=http:/\t/t:s@host/p", "ref=http:/\t/***@host/p"},
        {"ref=http:/\n/t:s@host/p", "ref=http:/\n/***@host/p"},
        {"ref=http:/\r\n/t:s@host/p", "ref=http:/\r\n/***@host/p"},
        {"ref=http:\t//t:s@host/p", "ref=http:\t//***@host/p"},
        {"ref=ht\ttp:t:s@host/", "ref=ht\ttp:***@host/"},
        {"url=http://tok\n@host/", "url=http://***@host/"},
        // Another scheme's authority needs its slashes; a time or a drive is no scheme.
        {"mailto:u@host at 10:30 on C:x@y", "mailto:u@host at 10:30 on C:x@y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ferrowin::MaskUserInfo(c.text), c.masked) << c.text;
    }
}

// What the sidecar keeps of a URL or referer is masked as written, with the controls a reader
// passes by taken out first, and a name that would not read back as written is never written.
TEST(RulesTest, SidecarKeepsNoSecretAndReadsBackAsWritten) {
    platform::testing::ScopedMachine machine;
    const std::wstring target = L"C:\\f.bin";
    for (const char* form : {"http:S1:S2@host/f", " https:S1:S2@host/f", "http:/\t/S1:S2@host/f",
                             "http:/\n/S1:S2@host/f", "http:\t//S1:S2@host/f", "ht\ttp://S1@host/f",
                             "HTTP:\\\\S1@host/f", "//S1:S2@host/f",
                             // Text no URL reader takes for a URL, as a referer may be.
                             "S1:S2@host/f", "S1@host", "S1:S2@host?q"}) {
        ferrowin::Sidecar written;
        written.url = form;
        written.referer = form;
        written.size = 7;
        // Each a download of its own: only its own sidecar is ever replaced.
        ASSERT_TRUE(ferrowin::DeleteSidecar(target, std::nullopt));
        ASSERT_TRUE(ferrowin::WriteSidecar(target, written)) << form;
        ferrowin::Sidecar read;
        ASSERT_TRUE(ferrowin::ReadSidecar(target, read));
        for (const std::string& value : {read.url, read.referer}) {
            EXPECT_EQ(value.find("S1"), std::string::npos) << form << " -> " << value;
            EXPECT_EQ(value.find('\t'), std::string::npos) << form;
        }
        EXPECT_TRUE(ferrowin::SidecarNames(read, form)) << form;
    }
    // Every size a write makes reads back as written, the largest ones included.
    for (const std::uint64_t size : {std::uint64_t{9999999999999999999u}, ~std::uint64_t{0}}) {
        ferrowin::Sidecar written;
        written.url = "http://host/f";
        written.size = size;
        ASSERT_TRUE(ferrowin::DeleteSidecar(target, std::nullopt));
        ASSERT_TRUE(ferrowin::WriteSidecar(target, written));
        ferrowin::Sidecar read;
        ASSERT_TRUE(ferrowin::ReadSidecar(target, read)) << size;
        EXPECT_EQ(read.size, size);
    }
    ASSERT_TRUE(ferrowin::DeleteSidecar(target, std::nullopt));
    for (const auto& [name, written] : std::initializer_list<std::pair<const char*, bool>>{
             {"f.bin", true}, {"f\nsize=0.bin", false}, {"f\r.bin", false}}) {
        ferrowin::Sidecar sidecar;
        sidecar.url = "http://host/f";
        sidecar.size = 76800;
        sidecar.name = name;
        EXPECT_EQ(ferrowin::WriteSidecar(target, sidecar), written) << name;
        ferrowin::Sidecar read;
        ASSERT_TRUE(ferrowin::ReadSidecar(target, read));
        EXPECT_EQ(read.size, 76800u) << name;
        // A refused name leaves the sidecar as it was.
        EXPECT_EQ(read.name, "f.bin") << name;
    }
}

// A download's own temporary files go (as they were when its deletes were sent, when a time is
// given); another download's, a partial file without a sidecar, or one written later stay.
TEST(RulesTest, OnlyADownloadsOwnTempFilesAreDeleted) {
    platform::testing::ScopedMachine machine;
    const std::wstring target = L"C:\\f.bin";
    const std::string host = machine.DriveC() + "/f.bin";
    const std::string url = "http://host/f.bin";
    // A FILETIME an hour ago; files made "old" are aged two hours.
    const auto ago = [](std::chrono::hours by) {
        const auto at = std::filesystem::file_time_type::clock::now() - by;
        return at;
    };
    struct Road {
        const char* what;
        const char* sidecarUrl;  // null: no sidecar
        bool partialOld, sidecarOld;
        bool partialLeft, sidecarLeft;
    };
    const Road roads[] = {
        {"its own", "http://host/f.bin", true, true, false, false},
        {"another download's", "http://host/other.bin", true, true, true, true},
        {"a partial file without a sidecar", nullptr, true, true, true, false},
        {"the partial file written since", "http://host/f.bin", false, true, true, false},
        {"the sidecar written since", "http://host/f.bin", true, false, true, true},
    };
    for (const bool timed : {false, true}) {
        for (const Road& road : roads) {
            SCOPED_TRACE(std::string(road.what) + (timed ? ", timed" : ""));
            std::ofstream(host + ".part") << "part";
            if (road.sidecarUrl != nullptr) {
                std::ofstream(host + ".part.info")
                    << "url=" << road.sidecarUrl << "\nreferer=\netag=\nlast-modified=\nsize=0\n";
            }
            // Untimed, every file is as good as old.
            if (road.partialOld)
                std::filesystem::last_write_time(host + ".part", ago(std::chrono::hours(2)));
            if (road.sidecarUrl != nullptr && road.sidecarOld)
                std::filesystem::last_write_time(host + ".part.info", ago(std::chrono::hours(2)));
            const auto sent = std::chrono::system_clock::now() - std::chrono::hours(1);
            const std::uint64_t notAfter =
                timed ? static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::microseconds>(
                                sent.time_since_epoch())
                                    .count() *
                                10 +
                            116444736000000000LL)
                      : 0;
            ferrowin::DeleteOwnTempFiles(target, url, notAfter);
            const bool own = road.sidecarUrl != nullptr && std::string(road.sidecarUrl) == url;
            const bool partialLeft = timed ? road.partialLeft : !own;
            const bool sidecarLeft = timed ? road.sidecarLeft : road.sidecarUrl != nullptr && !own;
            EXPECT_EQ(std::filesystem::exists(host + ".part"), partialLeft);
            EXPECT_EQ(std::filesystem::exists(host + ".part.info"), sidecarLeft);
            std::filesystem::remove(host + ".part");
            std::filesystem::remove(host + ".part.info");
        }
    }
}

// A sidecar that names the file the engine wrote tells that a partial file at its name that is
// not that file (put in its place) is another's: every delete leaves it as it lies. The sidecar
// then names a file found nowhere: a delete told the download's URL leaves it too (another
// download's), the one told none takes it. One naming the very file, or none (an older sidecar),
// lets both go.
TEST(RulesTest, OnlyThePartialFileItsSidecarNamesIsDeleted) {
    platform::testing::ScopedMachine machine;
    const std::wstring target = L"C:\\f.bin";
    const std::string host = machine.DriveC() + "/f.bin";
    const std::string url = "http://host/f.bin";
    enum class Names { kIt, kAnother, kNone };
    for (const bool own : {false, true}) {
        for (const Names names : {Names::kIt, Names::kAnother, Names::kNone}) {
            SCOPED_TRACE(std::to_string(own) + " " + std::to_string(static_cast<int>(names)));
            std::ofstream(host + ".part") << "part";
            std::string identity;
            {
                const HANDLE file =
                    CreateFileW((target + L".part").c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, 0, nullptr);
                ASSERT_NE(file, INVALID_HANDLE_VALUE);
                identity = ferrowin::IdentityOfOpenFile(file);
                CloseHandle(file);
            }
            ASSERT_FALSE(identity.empty());
            if (names == Names::kAnother) {
                identity.back() = identity.back() == '1' ? '2' : '1';
            }
            ferrowin::Sidecar sidecar;
            sidecar.url = url;
            if (names != Names::kNone) {
                sidecar.file = identity;
            }
            ASSERT_TRUE(ferrowin::WriteSidecar(target, sidecar));
            if (own) {
                ferrowin::DeleteOwnTempFiles(target, url, 0);
            } else {
                ferrowin::DeleteTempFiles(target);
            }
            EXPECT_EQ(std::filesystem::exists(host + ".part"), names == Names::kAnother);
            EXPECT_EQ(std::filesystem::exists(host + ".part.info"),
                      own && names == Names::kAnother);
            std::filesystem::remove(host + ".part");
            std::filesystem::remove(host + ".part.info");
        }
    }
}

// A delete told the download's URL takes its sidecar only while the sidecar vouches for the file
// it names: that file at the partial file's name (and not one the caller holds to be another's),
// at the whole file's name the sidecar gives, or one the download made (here deleted since).
// A sidecar of the URL naming a file found nowhere is another download's: it stays byte for
// byte, at the sidecar's name and under a new text's name alike.
TEST(RulesTest, ASidecarNamingAFileFoundNowhereIsNeverDeletedAsTheDownloads) {
    platform::testing::ScopedMachine machine;
    const std::wstring target = L"C:\\f.bin";
    const std::string host = machine.DriveC() + "/f.bin";
    const std::string url = "http://host/f.bin";
    const auto identityAt = [](const std::wstring& path) {
        const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        std::string identity = ferrowin::IdentityOfOpenFile(file);
        CloseHandle(file);
        return identity;
    };
    enum class Named { kPartial, kOthersPartial, kNowhere, kWhole, kGone, kNone };
    struct Row {
        const char* what;
        Named named;
        bool sidecarLeft;
    };
    const Row rows[] = {
        {"the partial file there", Named::kPartial, false},
        {"the partial file there, held to be another's", Named::kOthersPartial, true},
        {"a file found nowhere", Named::kNowhere, true},
        {"the whole file it names", Named::kWhole, false},
        {"a file the download made, deleted since", Named::kGone, false},
        {"no file", Named::kNone, false},
    };
    for (const bool asNewText : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (asNewText ? ", as a new text" : ""));
            std::ofstream(host + ".part") << "part";
            std::ofstream(host) << "whole";
            ferrowin::Sidecar sidecar;
            sidecar.url = url;
            std::string gone;
            switch (row.named) {
                case Named::kPartial:
                case Named::kOthersPartial:
                    sidecar.file = identityAt(target + L".part");
                    break;
                case Named::kNowhere:
                    sidecar.file = "9-9-9-9-9";
                    break;
                case Named::kWhole:
                    sidecar.name = "f.bin";
                    sidecar.file = identityAt(target);
                    break;
                case Named::kGone:
                    sidecar.file = gone = identityAt(target + L".part");
                    std::filesystem::remove(host + ".part");
                    break;
                case Named::kNone:
                    break;
            }
            ASSERT_TRUE(ferrowin::WriteSidecar(target, sidecar));
            const std::string at = host + (asNewText ? ".part.info.new" : ".part.info");
            if (asNewText) {
                std::filesystem::rename(host + ".part.info", at);
            }
            std::string text;
            {
                std::ifstream in(at, std::ios::binary);
                text.assign(std::istreambuf_iterator<char>(in), {});
            }
            EXPECT_TRUE(ferrowin::DeleteOwnTempFiles(
                target, url, 0, row.named == Named::kOthersPartial,
                gone.empty() ? std::vector<std::string>{} : std::vector<std::string>{"1-2", gone}));
            EXPECT_EQ(std::filesystem::exists(at), row.sidecarLeft);
            if (row.sidecarLeft) {
                std::ifstream in(at, std::ios::binary);
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
            }
            // The partial file goes only as the one the sidecar names.
            if (asNewText || row.named == Named::kGone || row.named == Named::kNone) {
            } else if (row.named == Named::kPartial) {
                EXPECT_FALSE(std::filesystem::exists(host + ".part"));
            } else {
                EXPECT_TRUE(std::filesystem::exists(host + ".part"));
            }
            for (const char* end : {".part", ".part.info", ".part.info.new", ""}) {
                std::filesystem::remove(host + end);
            }
        }
    }
}

// A write of the sidecar killed at any point leaves its new text beside it (cut short, or whole
// and not yet renamed; past an entry that stood there, under a numbered name): that text is
// never read as the sidecar, and the next write or deletion of the sidecar leaves no whole one.
// A text cut short cannot be told from another's file under that name: it stays, as does a
// folder standing at the name (both are passed by); the files of another download's sidecar
// are not the deleting download's.
TEST(RulesTest, NoNewTextOfTheSidecarOutlivesItsNextWriteOrDeletion) {
    namespace fs = std::filesystem;
    platform::testing::ScopedMachine machine;
    const std::wstring target = L"C:\\b\\f.bin";
    const std::string folder = machine.DriveC() + "/b";
    const std::string host = folder + "/f.bin.part.info";
    const std::string url = "http://host/f.bin";
    const std::string whole_text =
        "url=" + url + "\nreferer=\netag=\"v2\"\nlast-modified=\nsize=9\n";
    enum Left { kCut, kWhole, kPastAnEntry, kFolderStands, kAnothersWhole };
    enum Next {
        kWrite,
        kDeleteSidecar,
        kDeleteTempFiles,
        kDeleteOwn,
        kDeleteOwnNoSidecar,
        kDeleteAnothers
    };
    const char* const lefts[] = {"cut short", "whole, not renamed", "numbered, past an entry",
                                 "a folder at the name", "another URL's whole text"};
    const char* const nexts[] = {"write",
                                 "sidecar deleted",
                                 "temp files deleted",
                                 "own temp files deleted",
                                 "own temp files deleted, no sidecar",
                                 "another's deleted"};
    for (const Left left : {kCut, kWhole, kPastAnEntry, kFolderStands, kAnothersWhole}) {
        for (const Next next : {kWrite, kDeleteSidecar, kDeleteTempFiles, kDeleteOwn,
                                kDeleteOwnNoSidecar, kDeleteAnothers}) {
            SCOPED_TRACE(std::string(lefts[left]) + ", then " + nexts[next]);
            fs::remove_all(folder);
            fs::create_directories(folder);
            if (next != kDeleteOwnNoSidecar) {
                std::ofstream(host)
                    << "url=" << (next == kDeleteAnothers ? "http://host/other" : url)
                    << "\nreferer=\netag=\"v1\"\nlast-modified=\nsize=7\n";
            }
            std::set<std::string> temps;
            std::set<std::string> cut;
            const auto leave = [&](const std::string& name, const std::string& text) {
                std::ofstream(host + name) << text;
                temps.insert(name);
            };
            switch (left) {
                case kCut:
                    leave(".new", "url=" + url + "\netag=\"v");
                    cut.insert(".new");
                    break;
                case kWhole:
                    leave(".new", whole_text);
                    break;
                case kPastAnEntry:
                    leave(".new", whole_text);
                    leave(".new3", "url=");
                    cut.insert(".new3");
                    break;
                case kFolderStands:
                    fs::create_directories(host + ".new");
                    leave(".new1", whole_text);
                    break;
                case kAnothersWhole:
                    // Only the library's delete told no URL takes it.
                    leave(".new",
                          "url=http://host/third\nreferer=\netag=\nlast-modified=\nsize=1\n");
                    if (next != kDeleteTempFiles)
                        cut.insert(".new");
                    break;
            }
            ferrowin::Sidecar read;
            if (next != kDeleteOwnNoSidecar) {
                ASSERT_TRUE(ferrowin::ReadSidecar(target, read));
                EXPECT_EQ(read.etag, "\"v1\"");
                EXPECT_EQ(read.size, 7u);
            }
            ferrowin::Sidecar written;
            written.url = url;
            written.size = 8;
            switch (next) {
                case kWrite:
                    ASSERT_TRUE(ferrowin::WriteSidecar(target, written));
                    break;
                case kDeleteSidecar:
                    EXPECT_TRUE(ferrowin::DeleteSidecar(target, url));
                    break;
                case kDeleteTempFiles:
                    EXPECT_TRUE(ferrowin::DeleteTempFiles(target));
                    break;
                case kDeleteOwn:
                case kDeleteOwnNoSidecar:
                case kDeleteAnothers:
                    EXPECT_TRUE(ferrowin::DeleteOwnTempFiles(target, url, 0));
                    break;
            }
            if (next == kWrite) {
                ASSERT_TRUE(ferrowin::ReadSidecar(target, read));
                EXPECT_EQ(read.size, 8u);
            } else {
                EXPECT_EQ(fs::exists(host), next == kDeleteAnothers);
            }
            for (const std::string name : {".new", ".new1", ".new3"}) {
                const bool stays = (name == ".new" && left == kFolderStands) ||
                                   (next == kDeleteAnothers && temps.count(name) > 0) ||
                                   cut.count(name) > 0;
                EXPECT_EQ(fs::exists(host + name), stays) << name;
            }
        }
    }
}

// A file at the sidecar's name that is not what a write makes (the user's, put there) is no
// sidecar: never read as one, written over or deleted, whichever call meets it.
TEST(RulesTest, AFileAtTheSidecarsNameThatIsNoSidecarIsNeverReadWrittenNorDeleted) {
    namespace fs = std::filesystem;
    platform::testing::ScopedMachine machine;
    const std::wstring target = L"C:\\u\\f.bin";
    const std::string folder = machine.DriveC() + "/u";
    const std::string url = "http://host/f.bin";
    // Every text but the last two is none (not every line a write makes, in its order and in
    // the form a write gives it); the last two read as sidecars and are never this
    // download's: another URL's, and one of this URL naming a file that lies nowhere here
    // (another download's).
    const std::string other =
        "url=http://other.example/x.bin\nreferer=\netag=\nlast-modified=\nsize=5\n";
    const std::string same_url =
        "url=http://host/f.bin\nreferer=\netag=\nlast-modified=\nsize=5\nfile=9-9-9-9-9\n";
    const std::string texts[] = {
        "UUUUUUUU",
        "",
        "url=http://host/f.bin",
        "hello=1\n",
        "url=http://host/f.bin\nnote=mine\n",
        "size=7\nurl=http://host/f.bin\n",
        "url=http://host/f.bin\n",
        "url=http://host/f.bin\nname=mine\n",
        "url=http://host/f.bin\nreferer=\netag=\nsize=7\nlast-modified=\n",
        "url=http://host/f.bin\nreferer=\netag=\nlast-modified=\nsize=7\nsize=7\n",
        "url=http://host/f.bin\nreferer=\netag=\nlast-modified=\nsize=seven\n",
        "url=http://host/f.bin\nreferer=\netag=\nlast-modified=\nsize=7\nfile=../x\n",
        "url=http://host/f.bin\nreferer=\netag=\nlast-modified=\nsize=7\nfile=1\nname=f.bin\n",
        "url=http://host/f.bin\nreferer=\netag=\nlast-modified=\nsize=07\n",
        "url=http://host/f.bin\nreferer=\netag=\"v1\"\r\nlast-modified=\nsize=7\n",
        "url=http://host/f.bin\nreferer=\netag=\nlast-modified=\nsize=7\nname=my/x\n",
        other,
        same_url};
    enum Call { kRead, kWrite, kDeleteSidecar, kDeleteTempFiles, kDeleteOwn };
    const char* const calls[] = {"read", "write", "sidecar deleted", "temp files deleted",
                                 "own temp files deleted"};
    for (const std::string& text : texts) {
        const bool sidecar_of_another = text == other || text == same_url;
        for (const Call call : {kRead, kWrite, kDeleteSidecar, kDeleteTempFiles, kDeleteOwn}) {
            // Told no URL, the library's delete takes whatever sidecar the target has; a
            // delete of this URL's follows its partial file's (which may be gone already).
            if ((sidecar_of_another && call == kDeleteTempFiles) ||
                (text == same_url && call != kRead && call != kWrite))
                continue;
            SCOPED_TRACE("\"" + text + "\", " + calls[call]);
            fs::remove_all(folder);
            fs::create_directories(folder);
            std::ofstream(folder + "/f.bin.part.info", std::ios::binary) << text;
            ferrowin::Sidecar sidecar;
            switch (call) {
                case kRead:
                    EXPECT_EQ(ferrowin::ReadSidecar(target, sidecar), sidecar_of_another);
                    EXPECT_EQ(ferrowin::LookAtSidecar(target, sidecar),
                              sidecar_of_another ? ferrowin::SidecarAt::kSidecar
                                                 : ferrowin::SidecarAt::kOthers);
                    break;
                case kWrite:
                    sidecar.url = url;
                    EXPECT_FALSE(ferrowin::WriteSidecar(target, sidecar));
                    break;
                case kDeleteSidecar:
                    EXPECT_TRUE(ferrowin::DeleteSidecar(target, url));
                    break;
                case kDeleteTempFiles:
                    EXPECT_TRUE(ferrowin::DeleteTempFiles(target));
                    break;
                case kDeleteOwn:
                    EXPECT_TRUE(ferrowin::DeleteOwnTempFiles(target, url, 0));
                    break;
            }
            std::ifstream in(folder + "/f.bin.part.info", std::ios::binary);
            const std::string left((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            EXPECT_TRUE(in.is_open());
            EXPECT_EQ(left, text);
        }
    }
}

// Whatever stands at the sidecar's name that is not a sidecar is another's entry, never the
// nothing a download may take the name beside.
TEST(RulesTest, AnEntryAtTheSidecarsNameIsToldFromNothing) {
    namespace fs = std::filesystem;
    platform::testing::ScopedMachine machine;
    const std::wstring target = L"C:\\u\\f.bin";
    const std::string folder = machine.DriveC() + "/u";
    const std::string at = folder + "/f.bin.part.info";
    const struct {
        const char* what;
        void (*put)(const std::string& at);
        ferrowin::SidecarAt found;
    } cases[] = {
        {"nothing", [](const std::string&) {}, ferrowin::SidecarAt::kNothing},
        {"a sidecar",
         [](const std::string& at) {
             std::ofstream(at, std::ios::binary)
                 << "url=http://host/f.bin\nreferer=\netag=\nlast-modified=\nsize=5\n";
         },
         ferrowin::SidecarAt::kSidecar},
        {"a folder", [](const std::string& at) { fs::create_directories(at); },
         ferrowin::SidecarAt::kOthers},
        {"a link to nothing", [](const std::string& at) { fs::create_symlink(at + ".gone", at); },
         ferrowin::SidecarAt::kOthers},
        {"a link to a sidecar",
         [](const std::string& at) {
             std::ofstream(at + ".copy", std::ios::binary)
                 << "url=http://host/f.bin\nreferer=\netag=\nlast-modified=\nsize=5\n";
             fs::create_symlink(at + ".copy", at);
         },
         ferrowin::SidecarAt::kOthers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::create_directories(folder);
        c.put(at);
        ferrowin::Sidecar sidecar;
        EXPECT_EQ(ferrowin::LookAtSidecar(target, sidecar), c.found);
    }
}

}  // namespace
