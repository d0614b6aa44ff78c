// The places a new name or URL leaves pending: how the row keeps them (never a content id's or
// a destroy stamp's length, never a password), and the engine steps that finish a move cut
// short by a kill at any point (the resumable move, the carry of the record to the name).
#include "download/core/tasks/pending_move.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "download/core/engine/engine_api.h"
#include "download/core/tasks/files_being_deleted.h"
#include "download/core/tests/support/engine_download_fixture.h"

namespace download {
namespace {

using testing::StandInEnvironment;

TEST(PendingMoveTest, TheRowKeepsThePlacesTaggedAndWithoutUserInformation) {
    PendingMove move;
    EXPECT_TRUE(move.Encode().empty());
    move.Add(L"f.bin", L"http://user:secret@host/f.bin");
    move.Add(L"g.bin", L"http://host/f.bin?m2");
    const std::vector<std::uint8_t> bytes = move.Encode();
    const PendingMove read = PendingMove::Decode(bytes);
    ASSERT_EQ(read.Places().size(), 2u);
    EXPECT_EQ(read.Places()[0].name, L"f.bin");
    EXPECT_EQ(read.Places()[0].urlKey, L"http://***@host/f.bin");
    EXPECT_EQ(read.Places()[1].urlKey, L"http://host/f.bin?m2");
    // Neither the user name nor the password is kept, in any form of the text.
    const std::string raw(bytes.begin(), bytes.end());
    for (const std::string word : {"user", "secret"}) {
        std::string wide;
        for (const char c : word) {
            wide += c;
            wide += '\0';
        }
        EXPECT_EQ(raw.find(wide), std::string::npos) << word;
        EXPECT_EQ(raw.find(word), std::string::npos) << word;
    }
}

TEST(PendingMoveTest, NoLengthOfTheRecordIsAContentIdsOrAStamps) {
    // Every name length from 1 to 40: a record of 20, 28 or 44 bytes is padded.
    for (std::size_t length = 1; length <= 40; ++length) {
        PendingMove move;
        move.Add(std::wstring(length, L'n'), L"");
        const std::vector<std::uint8_t> bytes = move.Encode();
        EXPECT_NE(bytes.size(), 20u);
        EXPECT_NE(bytes.size(), 28u);
        EXPECT_NE(bytes.size(), 44u);
        const PendingMove read = PendingMove::Decode(bytes);
        ASSERT_EQ(read.Places().size(), 1u) << length;
        EXPECT_EQ(read.Places()[0].name, std::wstring(length, L'n'));
    }
    // What an older file or a destroy keeps there is nothing pending.
    const std::vector<std::uint8_t> others[] = {
        std::vector<std::uint8_t>(20, 0x50), std::vector<std::uint8_t>(28, 0x50),
        std::vector<std::uint8_t>(44, 0x50), {},
        {'P', 'M', 'V', 1, 1, 5, 0},         {'P', 'M', 'V', 9, 0}};
    for (const auto& bytes : others) {
        EXPECT_TRUE(PendingMove::Decode(bytes).Empty()) << bytes.size();
    }
    // Bytes after the record are not its own.
    PendingMove move;
    move.Add(L"f.bin", L"");
    std::vector<std::uint8_t> longer = move.Encode();
    longer.push_back(7);
    EXPECT_TRUE(PendingMove::Decode(longer).Empty());
}

// Whether the download starts over at a place or continues its bytes there (a free name taken
// over another's file) is read back as written; a row where every place starts over keeps the
// older form.
TEST(PendingMoveTest, ThePlacesKindIsReadBackAsWritten) {
    PendingMove starts;
    starts.Add(L"f.bin", L"http://h/a");
    EXPECT_EQ(starts.Encode()[3], 1);
    PendingMove both;
    both.Add(L"f.bin", L"http://h/a");
    both.Add(L"g.bin", L"http://h/a", false);
    const std::vector<std::uint8_t> bytes = both.Encode();
    const PendingMove read = PendingMove::Decode(bytes);
    ASSERT_EQ(read.Places().size(), 2u);
    EXPECT_TRUE(read.Places()[0].startsOver);
    EXPECT_FALSE(read.Places()[1].startsOver);
    EXPECT_EQ(read.Places()[1].name, L"g.bin");
    // A kind byte other than 0 or 1, or one missing, is no row of ours.
    std::vector<std::uint8_t> bad = bytes;
    bad.back() = 2;
    EXPECT_TRUE(PendingMove::Decode(bad).Empty());
    bad.pop_back();
    EXPECT_TRUE(PendingMove::Decode(bad).Empty());
}

TEST(PendingMoveTest, StepsDoneLeaveTheLaterOnesAndTheListIsBounded) {
    PendingMove move;
    const std::uint32_t first = move.Add(L"f.bin", L"http://h/a");
    const std::uint32_t second = move.Add(L"g.bin", L"http://h/a");
    EXPECT_TRUE(move.StepsDone(first));
    ASSERT_EQ(move.Places().size(), 1u);
    EXPECT_EQ(move.Places()[0].name, L"g.bin");
    EXPECT_FALSE(move.StepsDone(first));
    EXPECT_TRUE(move.StepsDone(second));
    EXPECT_TRUE(move.Empty());
    // The same place twice is listed once, as the newest.
    move.Add(L"f.bin", L"http://h/a");
    move.Add(L"g.bin", L"http://h/a");
    move.Add(L"f.bin", L"http://h/a");
    ASSERT_EQ(move.Places().size(), 2u);
    EXPECT_EQ(move.Places()[1].name, L"f.bin");
    for (int i = 0; !move.Full(); ++i) {
        move.Add(L"n" + std::to_wstring(i), L"");
    }
    EXPECT_EQ(move.Places().size(), PendingMove::kMaxPlaces);
    // A URL longer than a sidecar keeps whole has no key.
    EXPECT_EQ(PendingUrlKey(L"http://h/" + std::wstring(9000, L'a')), L"");
}

class PendingMoveFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host_ = StandInEnvironment::machine->DriveC() + "/pm/" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                std::to_string(round_++);
        std::filesystem::remove_all(host_);
        std::filesystem::create_directories(host_);
        folder_ = L"C:\\pm\\" + Wide(host_.substr(host_.rfind('/') + 1));
    }
    static std::wstring Wide(const std::string& text) { return {text.begin(), text.end()}; }
    // A record ("<name>.part.info") of 5 bytes or more is put as a whole record text whose URL
    // is as long as the text given (only a record is ever moved as one), and listed by that
    // length; a shorter text there is another's file.
    static constexpr std::string_view kRecordRest = "\nreferer=\netag=\nlast-modified=\nsize=0\n";
    void Put(const std::string& name, const std::string& text) {
        std::ofstream(host_ + "/" + name, std::ios::binary)
            << (name.ends_with(".part.info") && text.size() >= 5
                    ? "url=" + std::string(text.size(), 'x') + std::string(kRecordRest)
                    : text);
    }
    std::set<std::string> Files() const {
        std::set<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(host_)) {
            const std::string name = entry.path().filename().string();
            std::uintmax_t size = entry.file_size();
            std::string head(4, '\0');
            std::ifstream(entry.path(), std::ios::binary).read(head.data(), 4);
            if (name.ends_with(".part.info") && head == "url=") {
                size -= 4 + kRecordRest.size();
            }
            files.insert(name + "=" + std::to_string(size));
        }
        return files;
    }
    std::wstring Path(const wchar_t* name) const { return folder_ + L"\\" + name; }

    static inline int round_ = 0;
    std::string host_;
    std::wstring folder_;
};

// Each state a kill may leave the move in, and what a (further) move makes of it.
TEST_F(PendingMoveFilesTest, AMoveCutShortIsFinishedByTheNextOne) {
    struct Case {
        const char* what;
        std::set<std::string> before;
        std::int32_t answer;
        std::set<std::string> after;
    };
    const Case cases[] = {
        {"not begun", {"f.part=3", "f.part.info=6"}, 0, {"g.part=3", "g.part.info=6"}},
        {"partial moved", {"g.part=3", "f.part.info=6"}, 0, {"g.part=3", "g.part.info=6"}},
        {"done", {"g.part=3", "g.part.info=6"}, 0, {"g.part=3", "g.part.info=6"}},
        {"sidecar alone", {"f.part.info=6"}, 0, {"g.part.info=6"}},
        {"no sidecar anywhere", {"f.part=3"}, -1, {"f.part=3"}},
        {"another's file at the record's name",
         {"f.part=3", "f.part.info=1"},
         -1,
         {"f.part=3", "f.part.info=1"}},
        {"a file at the name",
         {"f.part=3", "f.part.info=6", "g=1"},
         -1,
         {"f.part=3", "f.part.info=6", "g=1"}},
        {"another partial at the name",
         {"f.part=3", "f.part.info=6", "g.part=4"},
         -1,
         {"f.part=3", "f.part.info=6", "g.part=4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        for (const std::string& file : c.before) {
            const std::size_t equals = file.find('=');
            Put(file.substr(0, equals), std::string(std::stoul(file.substr(equals + 1)), 'x'));
        }
        EXPECT_EQ(UrlMoveTempfiles(Path(L"f").c_str(), Path(L"g").c_str()), c.answer);
        EXPECT_EQ(Files(), c.after);
    }
}

// The next start carries the record from where the steps left it to the task's name, emptied
// for the start over; nothing is left at an earlier name.
TEST_F(PendingMoveFilesTest, TheRecordIsCarriedToTheNameFromWhereverItLies) {
    struct Case {
        const char* what;
        std::vector<const wchar_t*> places;  // oldest first
        const wchar_t* name;
        std::set<std::string> before;
        std::set<std::string> after;
        bool done = true;  // nothing of the record left at an earlier name
        // The newest place is the name given up for a free one over another's file: the
        // download continues its bytes, unless an earlier new name starts it over.
        bool continues = false;
    };
    const Case cases[] = {
        {"not moved", {L"f"}, L"g", {"f.part=3", "f.part.info=6"}, {"g.part=0", "g.part.info=6"}},
        // A move cut short between its two renames, then a later step: each file comes from
        // the newest earlier name holding it.
        {"split, partial at the newer name",
         {L"f", L"g"},
         L"h",
         {"g.part=3", "f.part.info=6"},
         {"h.part=0", "h.part.info=6"}},
        {"split, record at the newer name",
         {L"f", L"g"},
         L"h",
         {"f.part=3", "g.part.info=6"},
         {"h.part=0", "h.part.info=6"}},
        {"split over three steps",
         {L"f", L"g", L"h"},
         L"i",
         {"h.part=3", "f.part.info=6"},
         {"i.part=0", "i.part.info=6"}},
        {"split, partial already at the name",
         {L"f", L"g"},
         L"h",
         {"h.part=3", "f.part.info=6"},
         {"h.part=0", "h.part.info=6"}},
        {"record alone", {L"f", L"g"}, L"h", {"f.part.info=6"}, {"h.part.info=6"}},
        // No record anywhere: nothing to resume from; the places stay for a destroy.
        {"partial file alone", {L"f", L"g"}, L"h", {"g.part=3"}, {"g.part=3"}, false},
        {"partial moved",
         {L"f"},
         L"g",
         {"g.part=3", "f.part.info=6"},
         {"g.part=0", "g.part.info=6"}},
        {"moved and emptied",
         {L"f"},
         L"g",
         {"g.part=0", "g.part.info=6"},
         {"g.part=0", "g.part.info=6"}},
        {"second name, first move not run",
         {L"f", L"g"},
         L"h",
         {"f.part=3", "f.part.info=6"},
         {"h.part=0", "h.part.info=6"}},
        {"second name, first move run",
         {L"f", L"g"},
         L"h",
         {"g.part=0", "g.part.info=6"},
         {"h.part=0", "h.part.info=6"}},
        {"nothing anywhere", {L"f"}, L"g", {}, {}},
        // Another download put its files at the name before the task was loaded: neither its
        // files nor the record are touched.
        {"another's files at the name",
         {L"f"},
         L"g",
         {"f.part=3", "f.part.info=6", "g.part=4", "g.part.info=7"},
         {"f.part=3", "f.part.info=6", "g.part=4", "g.part.info=7"},
         false},
        {"another's partial file alone at the name",
         {L"f"},
         L"g",
         {"f.part=3", "f.part.info=6", "g.part=4"},
         {"f.part=3", "f.part.info=6", "g.part=4"},
         false},
        {"a user's file at the name",
         {L"f"},
         L"g",
         {"f.part=3", "f.part.info=6", "g=1"},
         {"f.part=3", "f.part.info=6", "g=1"},
         false},
        // A free name taken over a user's file: the record goes there whole, the file stays.
        {"a free name over a user's file",
         {L"f"},
         L"f (1)",
         {"f.part=3", "f.part.info=6", "f=1"},
         {"f (1).part=3", "f (1).part.info=6", "f=1"},
         true,
         true},
        {"a free name over a user's file, after a new name's move cut short",
         {L"f", L"g"},
         L"g (1)",
         {"g.part=3", "f.part.info=6", "g=1"},
         {"g (1).part=0", "g (1).part.info=6", "g=1"},
         true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        for (const std::string& file : c.before) {
            const std::size_t equals = file.find('=');
            Put(file.substr(0, equals), std::string(std::stoul(file.substr(equals + 1)), 'x'));
        }
        std::vector<PendingPlace> places;
        for (const wchar_t* place : c.places) {
            places.push_back({place, L"", 0});
        }
        if (c.continues) {
            places.back().startsOver = false;
        }
        EXPECT_EQ(FinishPendingMove(folder_, c.name, L"", L"", places), c.done);
        EXPECT_EQ(Files(), c.after);
    }
}

// Only a record of the task's URLs is carried to the name, and a file at the new partial name is
// emptied only beside such a record: a user's file there, or another URL's record at either
// name, stays as it lies.
TEST_F(PendingMoveFilesTest, OnlyARecordOfTheTasksUrlsIsCarriedOrEmptied) {
    // Records are put as texts of a URL as long as their size: the task's URL is six letters.
    const std::wstring url = L"xxxxxx";
    const struct {
        const char* what;
        std::set<std::string> before;
        std::set<std::string> after;
    } cases[] = {
        {"the task's record", {"f.part.info=6"}, {"g.part.info=6"}},
        {"another URL's record", {"f.part.info=7"}, {"f.part.info=7"}},
        {"a user's file at the new partial name", {"g.part=5"}, {"g.part=5"}},
        {"a user's file beside another URL's record",
         {"g.part=5", "g.part.info=7"},
         {"g.part=5", "g.part.info=7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        for (const std::string& file : c.before) {
            const std::size_t equals = file.find('=');
            Put(file.substr(0, equals), std::string(std::stoul(file.substr(equals + 1)), 'x'));
        }
        FinishPendingMove(folder_, L"g", url, L"", {{L"f", url, 0}});
        EXPECT_EQ(Files(), c.after);
    }
}

// A destroy brings each file of the record to the name from the newest earlier name holding
// it, so that the delete there takes both.
TEST_F(PendingMoveFilesTest, ADestroyGathersTheRecordSplitBetweenNames) {
    const std::vector<PendingPlace> places{{L"f", L"", 0}, {L"g", L"", 0}};
    const std::set<std::string> splits[] = {{"g.part=3", "f.part.info=6"},
                                            {"f.part=3", "g.part.info=6"},
                                            {"h.part=3", "f.part.info=6"}};
    for (const std::set<std::string>& before : splits) {
        SetUp();
        for (const std::string& file : before) {
            const std::size_t equals = file.find('=');
            Put(file.substr(0, equals), std::string(std::stoul(file.substr(equals + 1)), 'x'));
        }
        GatherPendingRecord(folder_, L"h", places);
        EXPECT_EQ(Files(), (std::set<std::string>{"h.part=3", "h.part.info=6"}));
    }
}

// A partial file beside no record is the download's only while the record at another of its
// places names it (a move cut short after its first rename); a file anyone put at a name the
// download has not written yet is not, nor is one beside a record naming another file.
TEST_F(PendingMoveFilesTest, APartialFileBesideNoRecordIsMadeOnlyWhenARecordElsewhereNamesIt) {
    // The files put (each of three bytes), then each record: at the place it lies, naming the
    // file given ("-": none).
    const struct {
        const char* what;
        std::vector<std::string> files;
        std::vector<std::pair<std::string, std::string>> records;
        std::set<std::string> made;
    } cases[] = {
        {"a user's file at the new name beside the task's pair",
         {"a.part", "b.part"},
         {{"a", "a.part"}},
         {"a.part"}},
        {"the partial file moved, its record not yet", {"b.part"}, {{"a", "b.part"}}, {"b.part"}},
        {"the record elsewhere names another file", {"b.part", "c.part"}, {{"a", "c.part"}}, {}},
        {"no record anywhere", {"b.part"}, {}, {}},
        {"a record naming no file beside it", {"b.part"}, {{"b", "-"}}, {"b.part"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        for (const std::string& file : c.files) {
            Put(file, "xxx");
        }
        for (const auto& [at, names] : c.records) {
            std::string line;
            if (names != "-") {
                FileStamp stamp;
                ASSERT_TRUE(StampOf(Path(Wide(names).c_str()), stamp));
                line = "file=" + RecordedIdentity(stamp) + "\n";
            }
            std::ofstream(host_ + "/" + at + ".part.info", std::ios::binary)
                << "url=xxxxxx" << kRecordRest << line;
        }
        std::vector<FileStamp> made;
        AddPartialFilesAt(folder_, L"b", {{L"a", L"", 0}}, 0, ~std::uint64_t{0}, made);
        std::set<std::string> names;
        for (const char* file : {"a.part", "b.part", "c.part"}) {
            if (FileStamp stamp;
                StampOf(Path(Wide(file).c_str()), stamp) && IsOneOfMadeFiles(made, stamp)) {
                names.insert(file);
            }
        }
        EXPECT_EQ(names, c.made);
    }
}

// A move done but not yet marked done (a kill between the two) leaves the task's files at the
// name; what another put at the earlier place since (a file at its partial file's name beside no
// record while the task's record names its own file, a note or another URL's record at its
// record's name) is none of the task's: the step ends, and that stays as it lies.
TEST_F(PendingMoveFilesTest, WhatAnotherPutAtAnEarlierPlaceIsNoneOfTheTasks) {
    const std::wstring url = L"xxxxxx";
    const std::string other =
        "url=http://other.example/f\nreferer=\netag=\nlast-modified=\nsize=0\n";
    const struct {
        const char* what;
        std::map<std::string, std::string> put;  // at the earlier place f
        bool recordNamesFile;                    // the task's record at g names g.part
        bool done;
    } cases[] = {
        {"a file at the partial file's name", {{"f.part", "users"}}, true, true},
        {"a note at the record's name", {{"f.part.info", "a note"}}, true, true},
        {"another URL's record and its partial file",
         {{"f.part", "users"}, {"f.part.info", other}},
         true,
         true},
        // Nothing tells whose the file is: the places stay (for a destroy to look at).
        {"a file beside no record while the task's record names none",
         {{"f.part", "users"}},
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Put("g.part", "xxx");
        std::string line;
        if (c.recordNamesFile) {
            FileStamp stamp;
            ASSERT_TRUE(StampOf(Path(L"g.part"), stamp));
            line = "file=" + RecordedIdentity(stamp) + "\n";
        }
        std::ofstream(host_ + "/g.part.info", std::ios::binary)
            << "url=xxxxxx" << kRecordRest << line;
        for (const auto& [name, text] : c.put) {
            std::ofstream(host_ + "/" + name, std::ios::binary) << text;
        }
        EXPECT_EQ(FinishPendingMove(folder_, L"g", url, L"", {{L"f", url, 0}}), c.done);
        for (const auto& [name, text] : c.put) {
            std::ifstream in(host_ + "/" + name, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text) << name;
        }
        EXPECT_TRUE(std::filesystem::exists(host_ + "/g.part.info"));
        // The step done, the new name's start over has emptied the partial file.
        EXPECT_EQ(std::filesystem::file_size(host_ + "/g.part"), c.done ? 0u : 3u);
    }
}

}  // namespace
}  // namespace download
