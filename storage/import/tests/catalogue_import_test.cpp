/*
 * Tests the catalogue importer from single rows up to whole files. Row parsers turn tab-separated
 * wide-text rows into records and refuse any row whose field count, number fields or text fields
 * are off, and CutImportRows splits file text at "$$$" row ends. CCatalogueImporter reads each
 * named file on a worker, fills the list of that file's kind, and posts either the kind's message
 * or a finished message carrying a result to a window, where Recorder captures them.
 * ApplyImportList then drains a list through an ICatalogueImportWriter in one begin-to-commit run.
 * FakeWriter logs those calls, so tests can check slicing, rollback and the order of files.
 */
#include "storage/import/catalogue_import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "storage/import/record_reader.h"
#include "storage/message_window.h"

using namespace storage;
using namespace std::chrono_literals;

namespace {

// Incremental software row: 22 fields.
const wchar_t kSoftware[] =
    L"\n1\t7\tTally\t1033\t2\t3\tpanel\t\tt\tp\tk\te\tf\tv\tbase\tsum\thelp\tX\tlogo\tX\t9\t1";
// Complete software row: 29 fields.
const wchar_t kAllSoftware[] =
    L"1\t7\tTally\t1033\t2\t3\tpanel\t4\tt\tp\tk\te\tf\tv\tbase\tsum\thelp\tX\t3\t\t1\tX\tX\tX\tX"
    L"\tlogo\tX\t9\t0";

// A zero unit in any text field of an update row fails the row, as in a number field: it
// would be stored cut there. Every text field of the software row (by its place among the
// tab-separated fields) is tried.
TEST(ImportRows, ZeroUnitInATextFieldFailsTheRow) {
    // Splits the incremental row at its tabs and keeps empty fields, so each text field can be
    // corrupted by index; field 0 keeps the leading newline with its 1.
    const std::wstring good = kSoftware;
    std::vector<std::wstring> fields;
    for (std::size_t start = 0;;) {
        const std::size_t tab = good.find(L'\t', start);
        // On the last field find gives npos, and npos - start used as a length makes substr take
        // the rest of the row; for kSoftware this yields 22 entries.
        fields.push_back(good.substr(start, tab - start));
        if (tab == std::wstring::npos) {
            break;
        }
        start = tab + 1;
    }
    // name, panel, the six version fields, base edition, summary, help text, logo url.
    for (const std::size_t text : {2u, 6u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 18u}) {
        std::wstring row;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // Rebuilds the row with its tabs, so the cut lands right after the chosen field's text
            // and before the next tab.
            row += (i > 0 ? L"\t" : L"") + fields[i];
            if (i == text) {
                // The length 4 is needed: built from the literal alone, the wstring would stop at
                // the zero unit and add nothing.
                row += std::wstring(L"\0cut", 4);
            }
        }
        CatalogueSoftwareRecord record;
        // Streaming the index makes a failure name the field that was not refused.
        EXPECT_FALSE(ParseSoftwareRow(row, false, record)) << text;
    }
    SoftallCategoryRecord category;
    EXPECT_TRUE(ParseSoftallCategoryRow(L"\n1\t5\tTools\t0\t1\t1", category));
    // The explicit length 17 keeps the zero unit inside the name and the rest of the row; the same
    // row without it parses on the line above, so only the zero unit fails it.
    EXPECT_FALSE(ParseSoftallCategoryRow(std::wstring(L"\n1\t5\tTo\0ols\t0\t1\t1", 17), category));
}

TEST(ImportRows, CutAtTheRowEnd) {
    // Only text followed by "$$$" is a row: the trailing "c" has no end mark and is dropped, so
    // three pieces give two rows.
    EXPECT_EQ(CutImportRows(L"a$$$b$$$c"), (std::vector<std::wstring_view>{L"a", L"b"}));
    // Text with no row end yields no rows at all, not one unfinished row.
    EXPECT_TRUE(CutImportRows(L"no row end").empty());
    // Six dollars are two row ends back to back and give two empty rows, not one row holding
    // "$$$".
    EXPECT_EQ(CutImportRows(L"$$$$$$"), (std::vector<std::wstring_view>{L"", L""}));
}

// Every number field is read whole: a sign and digits within the column's range, or nothing.
TEST(ImportRows, NumberFieldsAreReadWhole) {
    // readAsInt and asInt give the expected result and value of the int read; readAsInt64 gives
    // only the expected result of the 64-bit read.
    struct Case {
        std::wstring field;
        bool readAsInt;
        int asInt;
        bool readAsInt64;
    };
    // Each case pins one edge: the int bounds and one past them, the int64 bounds and one past the
    // top, signs and leading zeros, and fields that are not a plain ASCII sign and digits, such as
    // spaces, CR LF, an embedded zero, a decimal point or a full-width digit.
    const std::vector<Case> cases = {
        {L"0", true, 0, true},
        {L"101", true, 101, true},
        {L"-5", true, -5, true},
        {L"+7", true, 7, true},
        {L"007", true, 7, true},
        {L"2147483647", true, 2147483647, true},
        {L"-2147483648", true, INT_MIN, true},
        {L"2147483648", false, 0, true},
        {L"-2147483649", false, 0, true},
        {L"99999999999", false, 0, true},
        {L"9223372036854775807", false, 0, true},
        {L"-9223372036854775808", false, 0, true},
        {L"9223372036854775808", false, 0, false},
        {L"", false, 0, false},
        {L"-", false, 0, false},
        {L"+-1", false, 0, false},
        {L"abc", false, 0, false},
        {L"yes", false, 0, false},
        {L"12abc", false, 0, false},
        {L" 12", false, 0, false},
        {L"12 ", false, 0, false},
        {L"1\r\n", false, 0, false},
        {std::wstring(L"9\0"
                      L"12",
                      4),
         false, 0, false},
        {L"1.5", false, 0, false},
        {L"\uFF11", false, 0, false},  // a full-width digit
    };
    for (const Case& c : cases) {
        // The trace names the field, in UTF-8, in any failure reported from this iteration.
        SCOPED_TRACE(platform::WideToUtf8(c.field));
        // Starting at -1 lets the next check prove that a refused field leaves the output
        // unchanged and an accepted one overwrites it.
        int asInt = -1;
        EXPECT_EQ(ReadRecordNumber(c.field, asInt), c.readAsInt);
        EXPECT_EQ(asInt, c.readAsInt ? c.asInt : -1);
        std::int64_t asInt64 = -1;
        // Only the result of the 64-bit read is checked, not the value it stores.
        EXPECT_EQ(ReadRecordNumber(c.field, asInt64), c.readAsInt64);
    }
}

TEST(ImportRows, Software) {
    CatalogueSoftwareRecord r;
    // false selects the incremental layout of 22 fields; the leading newline in kSoftware does not
    // stop the first field being read.
    ASSERT_TRUE(ParseSoftwareRow(kSoftware, false, r));
    EXPECT_EQ(r.id, 7);
    EXPECT_EQ(r.name, L"Tally");
    EXPECT_EQ(r.category_id, 3);
    EXPECT_EQ(r.updateto, 0);
    EXPECT_EQ(r.helpstring, L"help");
    EXPECT_EQ(r.logourl, L"logo");
    EXPECT_EQ(r.priority, 9);
    EXPECT_EQ(r.action, 1);
    // The incremental row carries no counts, so score stays 0.0, while the complete row below gets
    // one derived from its counts.
    EXPECT_EQ(r.score, 0.0);

    CatalogueSoftwareRecord all;
    // true selects the complete layout of 29 fields, which adds praise, medium and criticize.
    ASSERT_TRUE(ParseSoftwareRow(kAllSoftware, true, all));
    // praise 3, medium empty (0), criticize 1: score 7.0; action 0 deletes.
    EXPECT_EQ(all.praise, 3);
    EXPECT_EQ(all.medium, 0);
    EXPECT_EQ(all.criticize, 1);
    // EXPECT_NEAR, because the score is a computed floating value rather than a field copied as
    // is.
    EXPECT_NEAR(all.score, 7.0, 1e-9);
    EXPECT_EQ(all.logourl, L"logo");
    EXPECT_EQ(all.priority, 9);
    EXPECT_EQ(all.action, 0);
    EXPECT_EQ(all.updateto, 4);

    struct Case {
        std::wstring row;
        bool complete;
        bool kept;
    };
    const std::wstring good = kSoftware;
    // Every case expects refusal: a field count off by one in either direction fails, an empty id
    // fails, and the layout flag must match the row's form.
    for (const Case& c : {
             Case{good + L"\tmore\tfields", false, false},           // more fields than its layout
             Case{good.substr(0, good.rfind(L'\t')), false, false},  // no tab after the priority
             Case{L"1\t\tName" + good.substr(good.find(L"\t1033")), false, false},  // empty id
             Case{good.substr(0, good.find(L"\tX\tlogo")), false, false},           // too few tabs
             Case{good, true, false},  // an incremental row read as a complete one
             // A complete row read as an incremental one: its fields shift, so the priority
             // comes from a field holding text, and the row cannot be read.
             Case{kAllSoftware, false, false},
         }) {
        CatalogueSoftwareRecord record;
        EXPECT_EQ(ParseSoftwareRow(c.row, c.complete, record), c.kept)
            << std::string(c.row.begin(), c.row.end());
    }
}

TEST(ImportRows, OtherKinds) {
    struct Case {
        // Wrapping each parser in one signature lets a single table mix record kinds; each wrapper
        // discards its record and returns only whether the row was kept.
        std::function<bool(std::wstring_view)> parse;
        std::wstring row;
        bool kept;
    };
    auto mark = [](std::wstring_view row) {
        SoftwareMarkRecord r;
        return ParseSoftwareMarkRow(row, r);
    };
    auto rule = [](std::wstring_view row) {
        SoftwareExpressionRecord r;
        return ParseSoftwareExpressionRow(row, r);
    };
    auto versionRule = [](std::wstring_view row) {
        SoftverExpressionRecord r;
        return ParseSoftverExpressionRow(row, r);
    };
    auto version = [](std::wstring_view row) {
        SoftwareVersionRecord r;
        return ParseSoftwareVersionRow(row, r);
    };
    auto category = [](std::wstring_view row) {
        SoftallCategoryRecord r;
        return ParseSoftallCategoryRow(row, r);
    };
    auto mustCategory = [](std::wstring_view row) {
        MustInstallCategoryRecord r;
        return ParseMustInstallCategoryRow(row, r);
    };
    auto mustSoftware = [](std::wstring_view row) {
        MustInstallSoftwareRecord r;
        return ParseMustInstallSoftwareRow(row, r);
    };
    // A version row whose last field has no tab after it; the cases add the tab where the row
    // should be kept.
    const std::wstring v =
        L"1\t5\t7\tn\ti\tr\t1.0\t\t\t\tcid\t\t\turl\tX\ttime\t\tX\tnormal\tsilent";
    // Mark rows need field 9 and their number fields filled; a rule row is kept with an empty last
    // field but not when that field and its tab are missing; a category row may carry a seventh
    // field; and a must-install software row may lack its action. L"1\t0" + v.substr(3) swaps the
    // second field, 5, for 0.
    for (const Case& c : {
             Case{mark, L"1\t7\t1\t2\t3\t0.0\tX\tX\tweb", true},
             Case{mark, L"1\t7\t1\t2\t3\t0.0\tX\tX\t", false},  // field 9 empty
             Case{mark, L"1\t7\t1\t\t3\t0.0\tX\tX\tweb", false},
             Case{mark, L"1\t7\t1\t2\t3\t\tX\tX\tweb", false},
             Case{rule, L"1\t5\tt\tp\tk\te\tf\tv\to\tval\t1\t7\t1", true},
             Case{rule, L"1\t5\tt\tp\tk\te\tf\tv\to\tval\t1\t7", false},
             Case{rule, L"1\t5\tt\tp\tk\te\tf\tv\to\tval\t1\t7\t", true},
             Case{versionRule, L"1\t5\t9\tt\tp\tk\te\tf\tv\to\tval\t1\t1\t4", true},
             Case{versionRule, L"1\t5\t9\tt\tp\tk\te\tf\tv\to\tval\t1\t1", false},
             Case{version, v + L"\t", true},
             Case{version, v, false},                              // the last field needs its tab
             Case{version, L"1\t0" + v.substr(3) + L"\t", false},  // id 0
             Case{category, L"1\t10\tName\t\t1\t1", true},
             Case{category, L"1\t10\tName\t\t1\t1\t42", true},
             Case{category, L"1\t10\tName\t\t\t1", false},  // the order is required
             Case{mustCategory, L"1\t2\tName\t\t1\t1", true},
             Case{mustCategory, L"1\t2\tName\t\t1", false},
             Case{mustSoftware, L"1\t1\t2\t3\t4\t0", true},
             Case{mustSoftware, L"1\t1\t2\t3\t4", true},  // no action field: kept with action 1
             Case{mustSoftware, L"1\t1\t2\t3", false},
         }) {
        // Narrowed to a plain string so a failure shows which row broke.
        EXPECT_EQ(c.parse(c.row), c.kept) << std::string(c.row.begin(), c.row.end());
    }

    // A six-field category row gets software_num 0; a seventh field fills it, and a 0 in the sixth
    // field becomes the action.
    SoftallCategoryRecord six, seven;
    ASSERT_TRUE(ParseSoftallCategoryRow(L"1\t10\tName\t\t1\t1", six));
    ASSERT_TRUE(ParseSoftallCategoryRow(L"1\t10\tName\t\t1\t0\t42", seven));
    EXPECT_EQ(six.software_num, 0);
    EXPECT_EQ(seven.software_num, 42);
    EXPECT_EQ(seven.action, 0);

    SoftwareVersionRecord big;
    // 5000000000 is beyond the 32-bit range, so filesize must be read as 64-bit; the empty field
    // after it and the -1 action are accepted too.
    ASSERT_TRUE(ParseSoftwareVersionRow(
        L"1\t5\t7\tn\ti\tr\t1.0\t4\t1\t2\tcid\t5000000000\t\turl\tX\ttime\t-1\tX\tnormal\tsilent\t",
        big));
    EXPECT_EQ(big.filesize, 5000000000LL);
    EXPECT_EQ(big.preverid, 4);
    EXPECT_EQ(big.updatetime, L"time");
    EXPECT_EQ(big.action, -1);
    EXPECT_EQ(big.slientinstallcmd, L"silent");

    SoftverExpressionRecord ordered;
    // The field between group 3 and flag 4 is empty, and it reads as action 1.
    ASSERT_TRUE(ParseSoftverExpressionRow(L"1\t5\t9\tt\tp\tk\te\tf\tv\to\tval\t3\t\t4", ordered));
    EXPECT_EQ(ordered.softverid, 9);
    EXPECT_EQ(ordered.group, 3);
    EXPECT_EQ(ordered.action, 1);
    EXPECT_EQ(ordered.flag, 4);

    SoftwareMarkRecord rating;
    // The expected 6.7 differs from the row's 9.9 field, so the stored score is derived and not
    // copied from that field.
    ASSERT_TRUE(ParseSoftwareMarkRow(L"1\t7\t1\t1\t0\t9.9\tX\tX\tweb", rating));
    EXPECT_NEAR(rating.score, 6.7, 1e-9);
}

// Records the import messages of the window's thread.
class Recorder : public MessageMap {
  public:
    BOOL ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD) override {
        // Only messages from kImportFirstMessage through kImportFinishedMessage are kept and
        // answered with result 0; any other message returns FALSE, as not handled here.
        if (message >= kImportFirstMessage && message <= kImportFinishedMessage) {
            messages.push_back({message, wParam, lParam});
            result = 0;
            return TRUE;
        }
        return FALSE;
    }
    struct Message {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    // Grows on the window's thread while a test pumps; tests read it, or clear it, between
    // imports.
    std::vector<Message> messages;
};

// Records the writes of one list; fails at the call named in `failAt`.
class FakeWriter : public ICatalogueImportWriter {
  public:
    // Every write funnels through here. The call is logged before the result is chosen, so a
    // failing call still shows in calls, and E_FAIL comes back only when the string equals failAt
    // exactly.
    HRESULT Note(const std::wstring& call) {
        calls.push_back(call);
        return call == failAt ? E_FAIL : S_OK;
    }
    HRESULT Begin() override { return Note(L"begin"); }
    HRESULT InsertSoftware(CatalogueSoftwareRecord&& r) override {
        return Note(L"software " + std::to_wstring(r.id));
    }
    HRESULT DeleteSoftware(int id) override {
        return Note(L"delete software " + std::to_wstring(id));
    }
    HRESULT UpdateSoftwareMark(SoftwareMarkRecord&& r) override {
        return Note(L"mark " + std::to_wstring(r.software_id));
    }
    HRESULT InsertSoftwareExpression(SoftwareExpressionRecord&&) override { return Note(L"rule"); }
    HRESULT DeleteSoftwareExpression(int) override { return Note(L"delete rule"); }
    HRESULT InsertSoftverExpression(SoftverExpressionRecord&&) override {
        return Note(L"version rule");
    }
    HRESULT DeleteSoftverExpression(int) override { return Note(L"delete version rule"); }
    HRESULT InsertSoftwareVersion(SoftwareVersionRecord&&) override { return Note(L"version"); }
    HRESULT DeleteSoftwareVersion(int) override { return Note(L"delete version"); }
    HRESULT InsertSoftallCategory(SoftallCategoryRecord&& r) override {
        return Note(L"category " + r.name);
    }
    HRESULT DeleteSoftallCategory(int) override { return Note(L"delete category"); }
    HRESULT InsertMustInstallCategory(MustInstallCategoryRecord&&) override {
        return Note(L"must category");
    }
    HRESULT DeleteMustInstallCategory(int) override { return Note(L"delete must category"); }
    HRESULT InsertMustInstallSoftware(MustInstallSoftwareRecord&&) override {
        return Note(L"must software");
    }
    HRESULT DeleteMustInstallSoftware(int) override { return Note(L"delete must software"); }
    // The commit entry holds the cookie, the file name and the row count, so tests can check which
    // file was committed and with how many rows.
    HRESULT Commit(DWORD cookie, const std::wstring& fileName, std::size_t rows) override {
        return Note(L"commit " + std::to_wstring(cookie) + L" " + fileName + L" " +
                    std::to_wstring(rows));
    }
    HRESULT Rollback() override { return Note(L"rollback"); }

    std::vector<std::wstring> calls;
    // Empty by default; no call string here is empty, so with failAt empty nothing fails.
    std::wstring failAt;
};

class ImporterTest : public ::testing::Test {
  protected:
    // Each test gets a fresh scoped machine, with a downloads folder for the files it writes and
    // data/Icon under the data directory given to the importer.
    void SetUp() override {
        ASSERT_TRUE(window_.Create());
        folder_ = machine_.DriveC() + "/downloads";
        std::filesystem::create_directories(folder_);
        std::filesystem::create_directories(machine_.DriveC() + "/data/Icon");
        // The importer takes paths in the platform's form, converted from host paths.
        dataDir_ = platform::FromHostPath(machine_.DriveC() + "/data");
    }
    void TearDown() override { window_.DestroyIfCreated(); }

    std::wstring Write(const std::string& name, const std::string& bytes) {
        // Binary mode writes the bytes as given, so CR LF and zero bytes reach the importer
        // unchanged; the unnamed stream is closed before the path is returned.
        std::ofstream(folder_ + "/" + name, std::ios::binary) << bytes;
        return platform::FromHostPath(folder_ + "/" + name);
    }
    // Starts the import of each path and pumps until as many messages arrived.
    void Import(CCatalogueImporter& importer, const std::vector<std::wstring>& paths,
                DWORD cookie) {
        // Counting from the current total lets a test import again without clearing, and one
        // message is awaited per path, whether it is a kind's message or a finished one.
        const std::size_t expected = recorder_.messages.size() + paths.size();
        for (const std::wstring& path : paths) {
            ASSERT_EQ(importer.UpdateDB(path.c_str(), cookie), S_OK);
        }
        // Posted messages arrive only while this thread pumps, so the wait pumps and gives up
        // after ten seconds.
        ASSERT_TRUE(platform::testing::PumpUntil(
            [&] { return recorder_.messages.size() >= expected; }, 10s));
        // Waiting for the workers after the messages lets the test read the lists only once the
        // workers have ended.
        ASSERT_TRUE(importer.WaitForWorkers(10000));
    }

    platform::testing::ScopedMachine machine_;
    Recorder recorder_;
    // Declared after recorder_, so the window is built with a recorder that already exists.
    MessageWindow window_{&recorder_};
    std::string folder_;
    std::wstring dataDir_;
};

TEST_F(ImporterTest, SampleFilesFillTheirLists) {
    CCatalogueImporter importer(window_.Handle(), dataDir_, 0);
    const std::string samples = std::string(VELMORA_SAMPLES_DIR) + "/catalogue/import/";
    std::vector<std::wstring> paths;
    for (const auto& entry : std::filesystem::directory_iterator(samples)) {
        // Leaving insert_software.txt out gives a set in which each kind's message is expected
        // once.
        if (entry.path().filename() != "insert_software.txt") {
            paths.push_back(platform::FromHostPath(entry.path().string()));
        }
    }
    const std::string icons = machine_.DriveC() + "/data/Icon/";
    // Only 101.png and 102.PNG are expected to go; 1010.png, 0101.png and 101.png.bak differ from
    // them by digits, a leading zero or a suffix, and 103.png below is a folder.
    for (const char* name : {"101.png", "102.PNG", "1010.png", "0101.png", "101.png.bak"}) {
        std::ofstream(icons + name) << "cached";
    }
    std::filesystem::create_directories(icons + "103.png");
    Import(importer, paths, 5);
    std::map<UINT, int> seen;
    for (const auto& m : recorder_.messages) {
        ++seen[m.message];
    }
    // Each kind posts its message exactly once, so every sample file was read and none was
    // refused.
    for (int kind = 0; kind < kImportKindCount; ++kind) {
        EXPECT_EQ(seen[kImportFirstMessage + kind], 1) << kind;
    }
    // Take empties a list, so each count is the rows that list received from the samples.
    EXPECT_EQ(importer.SoftwareList().Take().size(), 33u);
    EXPECT_EQ(importer.VersionList().Take().size(), 52u);
    EXPECT_EQ(importer.SoftverExpressionList().Take().size(), 52u);
    EXPECT_EQ(importer.SoftwareExpressionList().Take().size(), 33u);
    EXPECT_EQ(importer.CategoryList().Take().size(), 6u);
    EXPECT_EQ(importer.MustInstallCategoryList().Take().size(), 2u);
    EXPECT_EQ(importer.MustInstallSoftwareList().Take().size(), 8u);
    EXPECT_EQ(importer.RatingList().Take().size(), 10u);
    // The cached icon of an imported program is dropped, whatever the case of its name; other
    // files and folders stay.
    EXPECT_FALSE(std::filesystem::exists(icons + "101.png"));
    EXPECT_FALSE(std::filesystem::exists(icons + "102.PNG"));
    for (const char* name : {"1010.png", "0101.png", "101.png.bak", "103.png"}) {
        EXPECT_TRUE(std::filesystem::exists(icons + name)) << name;
    }
}

TEST_F(ImporterTest, EmptyUnreadableAndUnknownFiles) {
    CCatalogueImporter importer(window_.Handle(), dataDir_, 0);
    struct Case {
        const char* name;
        LPARAM code;
    };
    // Each empty file must end in a finished message whose lParam is its own code; a name is
    // matched to its code without depending on the order in which the messages arrive.
    const Case cases[] = {{"insert_software.txt", 0},
                          {"insert_all_software_version.txt", 11},
                          {"insert_all_software_version_expression.txt", 10},
                          {"update_frequecny_software.txt", 4},
                          {"insert_all_mustinstall.txt", 14}};
    std::vector<std::wstring> paths;
    for (const Case& c : cases) {
        // An empty string writes a zero-byte file.
        paths.push_back(Write(c.name, ""));
    }
    Import(importer, paths, 77);
    ASSERT_EQ(recorder_.messages.size(), std::size(cases));
    for (const auto& m : recorder_.messages) {
        EXPECT_EQ(m.message, kImportFinishedMessage);
        EXPECT_EQ(m.wParam, 77u);
        DWORD cookie = 0;
        std::wstring name;
        // DecodeImportFinished returns S_OK for each of these empty files and still gives back the
        // cookie and the name.
        EXPECT_EQ(CCatalogueImporter::DecodeImportFinished(m.wParam, m.lParam, cookie, name), S_OK);
        bool known = false;
        for (const Case& c : cases) {
            known = known || (c.code == m.lParam && name == platform::Utf8ToWide(c.name));
        }
        EXPECT_TRUE(known) << m.lParam;
    }

    // A file that is not there is a failure, never a finished import.
    recorder_.messages.clear();
    // The file is never written, so it cannot be read; Import still waits for its one message.
    Import(importer, {platform::FromHostPath(folder_ + "/insert_all_software.txt")}, 78);
    DWORD cookie = 0;
    std::wstring name;
    EXPECT_EQ(CCatalogueImporter::DecodeImportFinished(recorder_.messages[0].wParam,
                                                       recorder_.messages[0].lParam, cookie, name),
              HRESULT_FROM_WIN32(ERROR_READ_FAULT));
    EXPECT_EQ(name, L"insert_all_software.txt");
    EXPECT_EQ(cookie, 78u);

    // Names are matched exactly, by the part after the last backslash.
    EXPECT_EQ(importer.UpdateDB(L"C:\\downloads\\Insert_Software.txt", 1), E_INVALIDARG);
    EXPECT_EQ(importer.UpdateDB(L"insert_software.txt.bak", 1), E_INVALIDARG);
    EXPECT_TRUE(importer.WaitForWorkers(10000));
    // The short pump shows that refused names post nothing: only the earlier message is present.
    EXPECT_FALSE(platform::testing::PumpUntil([&] { return recorder_.messages.size() > 1; }, 50ms));
}

// A file of any kind and form that is cut short, or holds a record that cannot be read, is
// refused whole: nothing of it reaches its list, and the finished message says why. Blanks
// between and after the records are no record.
// `text` with the second field of its first record replaced by `field`.
std::string WithSecondField(std::string text, const std::string& field) {
    // from is the first unit after the first tab, and the replaced span ends at the next tab; for
    // a record starting "1\t7\t", the 7 becomes field. No row end is looked for, so the first
    // record must have at least three fields.
    const std::size_t from = text.find('\t') + 1;
    return text.replace(from, text.find('\t', from) - from, field);
}

TEST_F(ImporterTest, FileCutShortOrWithAnUnreadableRecordIsRefusedWhole) {
    CCatalogueImporter importer(window_.Handle(), dataDir_, 0);
    const std::string samples = std::string(VELMORA_SAMPLES_DIR) + "/catalogue/import/";
    struct Form {
        const char* name;
        HRESULT result;  // of the finished message; S_FALSE: the file is handed over
        std::function<std::string(std::string)> make;
    };
    // The first form drops the last row end and the three units before it, cutting the last
    // record; the second inserts "\ngarbage$$$" after the first row end, adding a record of one
    // field.
    const std::vector<Form> forms = {
        {"cut inside its last record", kImportCutShortFile,
         [](std::string text) { return text.substr(0, text.rfind("$$$") - 3); }},
        {"a record without fields", kImportBadRecordFile,
         [](std::string text) { return text.insert(text.find("$$$") + 3, "\ngarbage$$$"); }},
        {"blanks between and after the records", S_FALSE,
         [](std::string text) {
             // The inserted "\r\n \t" between row ends and the trailing "\r\n\n " hold only
             // whitespace, so they must count as no record and the file must still be handed over.
             return text.insert(text.find("$$$") + 3, "\r\n \t$$$") + "\r\n\n ";
         }},
        // The second field of every layout is a number; the first record is changed.
        {"text in a number field", kImportBadRecordFile,
         [](std::string text) { return WithSecondField(text, "abc"); }},
        {"a number with text after it", kImportBadRecordFile,
         [](std::string text) { return WithSecondField(text, "7x"); }},
        {"a number too large for its column", kImportBadRecordFile,
         [](std::string text) { return WithSecondField(text, "99999999999"); }},
        {"a NUL inside a number", kImportBadRecordFile,
         [](std::string text) {
             // The explicit length 4 keeps the zero byte and the "12" after it inside the field.
             return WithSecondField(text, std::string("9\0"
                                                      "12",
                                                      4));
         }},
        {"a field after the last one", kImportBadRecordFile,
         [](std::string text) { return text.insert(text.find("$$$"), "\tEXTRA"); }},
    };
    // Every sample is run through every form, so each kind and layout meets each fault.
    for (const auto& entry : std::filesystem::directory_iterator(samples)) {
        const std::string name = entry.path().filename().string();
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        for (const Form& form : forms) {
            SCOPED_TRACE(name + ": " + form.name);
            recorder_.messages.clear();
            // Writing under the sample's own name gives the importer the same kind as the sample.
            Import(importer, {Write(name, form.make(text))}, 9);
            ASSERT_EQ(recorder_.messages.size(), 1u);
            const auto& m = recorder_.messages[0];
            if (form.result == S_FALSE) {
                // A file handed over posts its kind's message, not the finished one.
                EXPECT_NE(m.message, kImportFinishedMessage);
            } else {
                ASSERT_EQ(m.message, kImportFinishedMessage);
                DWORD cookie = 0;
                std::wstring file;
                EXPECT_EQ(
                    CCatalogueImporter::DecodeImportFinished(m.wParam, m.lParam, cookie, file),
                    form.result);
                EXPECT_EQ(file, platform::Utf8ToWide(name));
            }
            // What reached the lists: nothing of a refused file.
            const std::size_t taken =
                importer.SoftwareList().Take().size() + importer.RatingList().Take().size() +
                importer.SoftwareExpressionList().Take().size() +
                importer.SoftverExpressionList().Take().size() +
                importer.VersionList().Take().size() + importer.CategoryList().Take().size() +
                importer.MustInstallCategoryList().Take().size() +
                importer.MustInstallSoftwareList().Take().size();
            // The lists must be empty exactly when the form is refused.
            EXPECT_EQ(taken == 0, form.result != S_FALSE) << taken;
        }
    }
}

TEST_F(ImporterTest, TextIsDecodedAsUtf8) {
    CCatalogueImporter importer(window_.Handle(), dataDir_, 0);
    // UTF-8 Chinese, then a GBK-encoded name (not UTF-8): the row stays, its bytes become
    // replacement characters; a byte-order mark lands in the ignored first field.
    const std::string gbk = "\xC0\xEB\xCF\xDF";
    Write("insert_softall_category.txt",
          "\xEF\xBB\xBF"
          "1\t1\t\xE7\xA6\xBB\xE7\xBA\xBF\t0\t1\t1$$$\n2\t2\t" +
              gbk + "\t0\t2\t1$$$\n");
    Import(importer, {platform::FromHostPath(folder_ + "/insert_softall_category.txt")}, 1);
    const auto records = importer.CategoryList().Take();
    ASSERT_EQ(records.size(), 2u);
    // The UTF-8 bytes become the two expected characters.
    EXPECT_EQ(records[0].name, L"\u79BB\u7EBF");
    EXPECT_EQ(records[1].id, 2);
    // The name that is not UTF-8 starts with U+FFFD, and its row is kept with id 2.
    EXPECT_EQ(records[1].name.find(L"\uFFFD"), 0u);
}

TEST_F(ImporterTest, HandlerWritesTheListInOneTransaction) {
    CCatalogueImporter importer(window_.Handle(), dataDir_, 0);
    // The two rows differ in id and in the last field: 1 turns id 7 into an insert and 0 turns id
    // 8 into a delete, matching the calls expected below.
    const std::string row = "1\t7\tA\t1033\t0\t1\tp\t\t\t\t\t\t\t\t\t\t\tX\tl\tX\t1\t1$$$\n";
    Write("insert_software.txt",
          row + "1\t8\tB\t1033\t0\t1\tp\t\t\t\t\t\t\t\t\t\t\tX\tl\tX\t1\t0$$$");
    const std::wstring path = platform::FromHostPath(folder_ + "/insert_software.txt");
    Import(importer, {path}, 42);
    // The list is handed over with the software kind's message.
    ASSERT_EQ(recorder_.messages.back().message, ImportMessage(ImportKind::kSoftware));

    FakeWriter writer;
    // The whole list goes through one begin-to-commit run in row order; the commit carries cookie
    // 42, the bare file name and 2 rows.
    EXPECT_EQ(importer.ApplyImportList(recorder_.messages.back().message, writer), S_OK);
    EXPECT_EQ(writer.calls,
              (std::vector<std::wstring>{L"begin", L"software 7", L"delete software 8",
                                         L"commit 42 insert_software.txt 2"}));
    // Writing the list drains it.
    EXPECT_TRUE(importer.SoftwareList().Take().empty());

    // A failing write: rolled back, never committed, and the failure comes back.
    Import(importer, {path}, 43);
    FakeWriter failing;
    failing.failAt = L"delete software 8";
    // The delete fails after the insert, so ApplyImportList calls Rollback and passes E_FAIL back.
    EXPECT_EQ(importer.ApplyImportList(ImportMessage(ImportKind::kSoftware), failing), E_FAIL);
    EXPECT_EQ(failing.calls.back(), L"rollback");
    // This message number is refused with E_INVALIDARG.
    EXPECT_EQ(importer.ApplyImportList(WM_USER + 113, failing), E_INVALIDARG);
}

// A file of more records than one message writes goes to its transaction a slice per message:
// each message writes its slice and posts the kind's message again, the thread answering other
// messages between; one commit ends it. A write that fails in a later slice rolls the whole file
// back.
TEST_F(ImporterTest, LargeFileIsWrittenASliceAPerMessageInOneTransaction) {
    CCatalogueImporter importer(window_.Handle(), dataDir_, 0);
    // With 300 rows per message, the 700 rows split into slices of 300, 300 and 100.
    importer.SetRowsPerMessage(300);
    std::string rows;
    for (int i = 1; i <= 700; ++i) {
        // The second and fifth fields take i, so the 700 rows are distinct, and the last field 1
        // makes each row an insert.
        rows += "1\t" + std::to_string(i) + "\t1\t2\t" + std::to_string(i) + "\t1$$$\n";
    }
    const std::wstring path = Write("insert_mustinstall.txt", rows);
    struct Case {
        const char* name;
        std::wstring failAt;  // the write that fails from the second slice on ("" none)
        std::vector<std::size_t> written;  // calls made after each message
    };
    const std::vector<Case> cases = {
        // begin + 300, + 300, + 100 + commit
        {"every write succeeds", L"", {301, 601, 702}},
        // the failing write, then the rollback
        {"a write of the second slice fails", L"must software", {301, 303}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_.messages.clear();
        Import(importer, {path}, 5);
        const UINT message = ImportMessage(ImportKind::kMustInstallSoftware);
        FakeWriter writer;
        std::vector<std::size_t> written;  // writes after each message
        HRESULT hr = S_OK;
        // Three messages cover 700 rows at 300 each; a failing message stops the loop early.
        for (int slice = 0; slice < 3 && hr == S_OK; ++slice) {
            // failAt is set only from the second message on, so the first slice always writes its
            // 300 rows.
            if (slice == 1) {
                writer.failAt = c.failAt;
            }
            const std::size_t posted = recorder_.messages.size();
            hr = importer.ApplyImportList(message, writer);
            written.push_back(writer.calls.size());
            // rfind at position 0 tests for a "commit" prefix; a success without a commit means
            // more slices are due.
            if (hr == S_OK && writer.calls.back().rfind(L"commit", 0) != 0) {
                // Not done: the kind's message comes again.
                ASSERT_TRUE(platform::testing::PumpUntil(
                    [&] { return recorder_.messages.size() > posted; }, 10s));
                EXPECT_EQ(recorder_.messages.back().message, message);
            }
        }
        // In the failing case, 303 is begin, the first slice's 300 rows, the failed write and the
        // rollback.
        EXPECT_EQ(written, c.written);
        if (c.failAt.empty()) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(writer.calls.back(), L"commit 5 insert_mustinstall.txt 700");
        } else {
            EXPECT_EQ(hr, E_FAIL);
            EXPECT_EQ(writer.calls.back(), L"rollback");
        }
        // The whole file uses one begin, however many messages it takes.
        EXPECT_EQ(std::count_if(writer.calls.begin(), writer.calls.end(),
                                [](const std::wstring& call) { return call == L"begin"; }),
                  1);
        // Nothing is left to write.
        FakeWriter idle;
        // S_FALSE: after the commit or the rollback nothing of this kind is left to write.
        EXPECT_EQ(importer.ApplyImportList(message, idle), S_FALSE);
    }
}

TEST_F(ImporterTest, ListsAreHandedOverUnderALock) {
    // Many workers of one kind fill the list while the window's thread takes from it: every
    // file arrives whole and none is lost.
    CCatalogueImporter importer(window_.Handle(), dataDir_, 0);
    std::string rows;
    for (int i = 1; i <= 500; ++i) {
        rows += "1\t" + std::to_string(i) + "\t1\t2\t" + std::to_string(i) + "\t1$$$\n";
    }
    const std::wstring path = Write("insert_mustinstall.txt", rows);
    std::size_t taken = 0;
    for (int round = 0; round < 8; ++round) {
        // Eight imports of the same file run on workers while this thread keeps taking from the
        // list.
        importer.UpdateDB(path.c_str(), 1);
        for (int i = 0; i < 50; ++i) {
            const auto records = importer.MustInstallSoftwareList().Take();
            // A take sees only whole files, so a multiple of 500 records, never a partly filled
            // list.
            EXPECT_EQ(records.size() % 500, 0u);
            taken += records.size();
        }
    }
    ASSERT_TRUE(importer.WaitForWorkers(10000));
    taken += importer.MustInstallSoftwareList().Take().size();
    // Eight files of 500 rows make 4000, with none lost or counted twice.
    EXPECT_EQ(taken, 4000u);
}

TEST_F(ImporterTest, FilesOfAKindAreWrittenInTheOrderAskedFor) {
    // The complete file is asked for first and parses slowly (a pause every 200 rows); the
    // small incremental file, asked for second, is parsed long before it but written after it.
    CCatalogueImporter importer(window_.Handle(), dataDir_, 40);
    const auto version = [](int row, int id, const char* name) {
        return std::to_string(row) + "\t" + std::to_string(id) + "\t101\t" + name +
               "\tnotes\t0\t1.0\t0\t1\t255\tcid\t1\t1\thttp://x\t\t2026-10-04\t1\t\ts\ts\t$$$";
    };
    std::string complete;
    for (int i = 1; i <= 1000; ++i) {
        complete += version(i, i, "Old");
    }
    const std::wstring first = Write("insert_all_software_version.txt", complete);
    const std::wstring second = Write("insert_software_version.txt", version(1, 1, "New"));
    // Both paths are started at once under cookie 9, and one message is awaited for each.
    Import(importer, {first, second}, 9);
    ASSERT_EQ(recorder_.messages.size(), 2u);
    std::vector<std::wstring> commits;
    for (const auto& m : recorder_.messages) {
        FakeWriter writer;
        // The messages are applied in arrival order; each commit logged is collected.
        EXPECT_TRUE(SUCCEEDED(importer.ApplyImportList(m.message, writer)));
        for (const std::wstring& call : writer.calls) {
            if (call.rfind(L"commit", 0) == 0) {
                commits.push_back(call);
            }
        }
    }
    // The commits follow the order the files were asked for, not the order they finished parsing.
    EXPECT_EQ(commits, (std::vector<std::wstring>{L"commit 9 insert_all_software_version.txt 1000",
                                                  L"commit 9 insert_software_version.txt 1"}));
    // Nothing is left to write.
    FakeWriter idle;
    // Both files are written, so the kind's list is empty and the writer is never called.
    EXPECT_EQ(importer.ApplyImportList(recorder_.messages[0].message, idle), S_FALSE);
    EXPECT_TRUE(idle.calls.empty());
}

TEST(ImportListOrder, AFileWaitsForTheOnesAskedForBeforeIt) {
    // Reserve hands out places in the order files are asked for; Fill or Drop settles a place, and
    // TakeBatch gives a batch only from the place at the head.
    ImportList<MustInstallSoftwareRecord> list;
    const std::uint64_t first = list.Reserve();
    const std::uint64_t second = list.Reserve();
    const std::uint64_t third = list.Reserve();
    list.Fill(second, L"second", {MustInstallSoftwareRecord{}});
    ImportBatch<MustInstallSoftwareRecord> batch;
    // second is filled but first is still unsettled, so nothing can be taken.
    EXPECT_FALSE(list.TakeBatch(batch));
    // A file that brings nothing gives its place up; the one behind it is ready then.
    list.Drop(first);
    ASSERT_TRUE(list.TakeBatch(batch));
    EXPECT_EQ(batch.fileName, L"second");
    // third is reserved but not yet filled, so the list is not ready.
    EXPECT_FALSE(list.Ready());
    list.Fill(third, L"third", {});
    // An empty fill still makes a batch that can be taken, unlike Drop, which gives the place up.
    EXPECT_TRUE(list.TakeBatch(batch));
    EXPECT_EQ(batch.fileName, L"third");
}

}  // namespace
