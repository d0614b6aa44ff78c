/*
 * Tests the catalogue record structs and the write commands that MakeWriteCommand builds from
 * them. The first test pins default values and checks that records copy by value. The second
 * traces, for each record kind and action, which statement id the single record set gets and how
 * many parameters it binds. The last test submits several writes inside a transaction on the
 * fixture's database and reads the stored columns back through sqlite.
 */
#include "softmgr/catalogue_records.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>

#include "storage/catalogue_write_commands.h"
#include "storage/record_set.h"
#include "storage/tests/support/catalogue_fixture.h"

using storage::CCatalogueDbCommand;
using storage::CCatalogueTransaction;
using storage::ICatalogueTransaction;
using storage::MakeWriteCommand;
using storage::testing::CatalogueFixture;
using storage::testing::RecordingTransactionSink;

namespace {

TEST(CatalogueRecords, DefaultsAndValueCopies) {
    // The default action of 1 is above 0, so a new record becomes an insert, as the next test
    // shows.
    EXPECT_EQ(CatalogueSoftwareRecord{}.action, 1);
    EXPECT_EQ(CatalogueSoftwareRecord{}.score, 0.0);
    EXPECT_EQ(SoftwareExpressionRecord{}.action, 1);
    EXPECT_EQ(SoftverExpressionRecord{}.action, 1);
    EXPECT_EQ(SoftwareVersionRecord{}.action, 1);
    EXPECT_EQ(SoftwareVersionRecord{}.filesize, 0);
    EXPECT_EQ(SoftallCategoryRecord{}.action, 1);
    EXPECT_EQ(SoftallCategoryRecord{}.software_num, 0);
    EXPECT_EQ(MustInstallCategoryRecord{}.action, 1);
    EXPECT_EQ(MustInstallSoftwareRecord{}.action, 1);
    EXPECT_TRUE(DetectionResultRecord{}.uninstall_key_path.empty());
    // A default SoftwareRecord compares equal to one built from twelve zeros and empty strings,
    // field by field.
    EXPECT_EQ(SoftwareRecord{},
              (SoftwareRecord{0, L"", L"", L"", L"", L"", L"", L"", 0, L"", 0, 0}));

    // The name is changed on the original after the copy, to show the copy keeps its own string.
    SoftwareVersionRecord original;
    original.name = L"one";
    original.filesize = 5;
    SoftwareVersionRecord copy = original;
    original.name = L"two";
    EXPECT_EQ(copy.name, L"one");
    EXPECT_EQ(copy.filesize, 5);
}

// Which command a record becomes for each action.
TEST(CatalogueRecords, RowActionChoosesInsertOrDelete) {
    // Each case gives one record kind's maker, its insert and delete statement ids, and how many
    // parameters its insert binds.
    struct Case {
        const char* kind;
        std::function<CCatalogueDbCommand*(int action)> make;
        std::uint32_t insertStatement;
        std::uint32_t deleteStatement;
        std::size_t insertParameters;
    };
    const Case cases[] = {
        {"software",
         [](int a) {
             CatalogueSoftwareRecord r;
             r.id = 7;
             r.action = a;
             return MakeWriteCommand(r);
         },
         18, 0, 22},
        {"software rule",
         [](int a) {
             SoftwareExpressionRecord r;
             r.id = 7;
             r.action = a;
             return MakeWriteCommand(r);
         },
         20, 35, 11},
        {"version rule",
         [](int a) {
             SoftverExpressionRecord r;
             r.id = 7;
             r.action = a;
             return MakeWriteCommand(r);
         },
         21, 37, 12},
        {"version",
         [](int a) {
             SoftwareVersionRecord r;
             r.id = 7;
             r.action = a;
             return MakeWriteCommand(r);
         },
         22, 36, 16},
        {"category",
         [](int a) {
             SoftallCategoryRecord r;
             r.id = 7;
             r.action = a;
             return MakeWriteCommand(r);
         },
         25, 32, 5},
        {"must-install category",
         [](int a) {
             MustInstallCategoryRecord r;
             r.id = 7;
             r.action = a;
             return MakeWriteCommand(r);
         },
         26, 33, 4},
        {"must-install software",
         [](int a) {
             MustInstallSoftwareRecord r;
             r.id = 7;
             r.action = a;
             return MakeWriteCommand(r);
         },
         27, 34, 4},
    };
    for (const Case& c : cases) {
        // Actions -1, 0, 1 and 2 cover both sides of the rule: above 0 inserts the record, 0 or
        // below deletes it by id.
        for (const int action : {-1, 0, 1, 2}) {
            SCOPED_TRACE(std::string(c.kind) + " action " + std::to_string(action));
            std::unique_ptr<CCatalogueDbCommand> command(c.make(action));
            ASSERT_NE(command, nullptr);
            ASSERT_EQ(command->RecordSets().size(), 1u);
            const storage::RecordSet& set = *command->RecordSets().front();
            // Example: a version record with action 2 gets statement 22 with 16 parameters; with 0
            // or -1 it gets statement 36 with one parameter, the id 7.
            if (action > 0) {
                EXPECT_EQ(set.StatementId(), c.insertStatement);
                EXPECT_EQ(set.Parameters().Count(), c.insertParameters);
            } else {
                EXPECT_EQ(set.StatementId(), c.deleteStatement);
                ASSERT_EQ(set.Parameters().Count(), 1u);
                EXPECT_EQ(set.Parameters().At(0)->GetInt32(), 7);
            }
        }
    }
    // A mark record becomes statement 19, and its parameter at index 4 holds the record's last
    // field, 44.
    SoftwareMarkRecord mark{8.5, 1, 2, 3, 44};
    std::unique_ptr<CCatalogueDbCommand> update(MakeWriteCommand(mark));
    EXPECT_EQ(update->RecordSets().front()->StatementId(), 19u);
    EXPECT_EQ(update->RecordSets().front()->Parameters().At(4)->GetInt32(), 44);
}

class CatalogueImportTest : public CatalogueFixture {
  protected:
    // Runs one query and joins each row's columns with "|", ending each row with ";". A NULL
    // column gives empty text, and a query that fails to prepare gives "<error>". Example: two
    // rows holding 1 and 2 give "1;2;".
    std::string Row(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(database_.Handle(), sql, -1, &statement, nullptr) != SQLITE_OK) {
            return "<error>";
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                out += (i > 0 ? "|" : "") +
                       std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "");
            }
            out += ";";
        }
        sqlite3_finalize(statement);
        return out;
    }
};

TEST_F(CatalogueImportTest, ImportedRowsLandInTheirColumns) {
    Seed();
    SoftwareVersionRecord version;
    // The file size 0x100000001 is just above 32 bits, so reading back 4294967297 shows the column
    // keeps all 64 bits.
    version = {77, 1,      L"name",       L"intro", L"rev",  L"2.5",    12,        3, 4,
               5,  L"cid", 0x100000001LL, L"url",   L"time", L"normal", L"silent", 1};
    SoftverExpressionRecord rule{9, L"t", L"p", L"k", L"e", L"f", L"v", L"o", 6, L"val", 2, 77, 1};
    SoftallCategoryRecord drop;
    drop.id = 2;
    drop.action = 0;
    CatalogueSoftwareRecord software;
    software.id = 3;
    software.action = -1;

    ICatalogueTransaction* transaction = nullptr;
    ASSERT_EQ(CCatalogueTransaction::CreateInstance(hub_.get(), &database_, &transaction), S_OK);
    RecordingTransactionSink sink;
    ASSERT_EQ(transaction->Begin(nullptr, 0), S_OK);
    // Six handed-back commands are awaited: the four writes submitted below and two more.
    const int target = handedBack_ + 6;
    for (CCatalogueDbCommand* command : {MakeWriteCommand(version), MakeWriteCommand(rule),
                                         MakeWriteCommand(drop), MakeWriteCommand(software)}) {
        ASSERT_EQ(hub_->Submit(command), S_OK);
    }
    // The sink is expected to hear exactly one result, S_OK.
    ASSERT_EQ(transaction->Commit(&sink, 1), S_OK);
    transaction->Release();
    ASSERT_TRUE(WaitHandedBack(target));
    EXPECT_EQ(sink.results, std::vector<HRESULT>{S_OK});

    // softver_porperty and softver_slientinstallcmd are spelled as the schema spells them.
    EXPECT_EQ(Row("SELECT softver_id, softver_software_id, softver_name, softver_introduce, "
                  "softver_revision, softver_version, softver_preverid, softver_porperty, "
                  "softver_systems, softver_downloadtimes, softver_filecid, softver_filesize, "
                  "softver_downloadurl, softver_updatetime, softver_normalinstallcmd, "
                  "softver_slientinstallcmd FROM software_versions WHERE softver_id = 77"),
              "77|1|name|intro|rev|2.5|12|3|4|5|cid|4294967297|url|time|normal|silent;");
    // The rule's thirteen values end with action 1, but the row has only twelve columns, ending at
    // 77.
    EXPECT_EQ(Row("SELECT * FROM softver_expression WHERE softverexp_id = 9"),
              "9|t|p|k|e|f|v|o|6|val|2|77;");
    // Category 2 was written with action 0, so it was deleted and only category 1 is left.
    EXPECT_EQ(Row("SELECT softall_category_id FROM softall_category"), "1;");
    // Software 3 was written with action -1, so it was deleted; 1, 2 and 4 are left from Seed.
    EXPECT_EQ(Row("SELECT software_id FROM software ORDER BY 1"), "1;2;4;");
}

}  // namespace
