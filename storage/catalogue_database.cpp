/*
 * Holds the catalogue's statement table, its named values and table layouts, and the
 * CCatalogueDatabase logic that opens the catalogue file, keeps the connection on the file that
 * stands at its path and groups writes into savepoints. OnOpen reads the schema, lets CheckSchema
 * make or upgrade every table inside one savepoint, falls back to reading an unwritable file as it
 * stands, and then maps each table to the name it is stored under. The stamps from
 * StampCatalogueFile let NoteOwnWrite, ReopenIfReplaced and CommitRefusal tell this program's own
 * writes from a file that was replaced or moved. BeginTransaction, CommitTransaction and
 * RollbackTransaction keep a stack of numbered savepoints in transactions_. The outermost one
 * holds the build lock and may reopen the file first, and the lock goes back only when the stack
 * is empty again. Open failures are kept with their stamp and path under openLock_.
 */
#include "storage/catalogue_database.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cwchar>
#include <set>
#include <vector>

#include "platform/utf.h"
#include "platform/win32.h"
#include "storage/catalogue_commands.h"
#include "storage/connection.h"
#include "storage/damaged_file.h"
#include "storage/sqlite_text.h"
#include "storage/store_inspection.h"
#include "storage/store_key.h"

namespace storage {

// Stored in the order in which the catalogue has always listed them; the id, not the
// place, is what a command runs.
const CatalogueStatementEntry kCatalogueStatements[] = {
    {0, L"DELETE FROM $:software$ WHERE software_id = ?1", 0},
    {1,
     L"SELECT softall_category_id, softall_category_name, "
     L"softall_category_parent,softall_category_order, softall_software_num FROM "
     L"$:softall_category$",
     5},
    {2,
     L"SELECT * FROM $:mustinstall_category$ WHERE mustinst_category_parent = 0 ORDER BY "
     L"mustinst_category_order ASC",
     4},
    {3,
     L"SELECT mustinstall_category.mustinst_category_id, "
     L"mustinstall_category_software.softcateg_software_id, "
     L"mustinstall_category.mustinst_category_name FROM $:mustinstall_category_software$ JOIN "
     L"$:mustinstall_category$ ON mustinstall_category_software.softcateg_category_id = "
     L"mustinstall_category.mustinst_category_id AND  "
     L"mustinstall_category_software.softcateg_category_id IN (SELECT mustinst_category_id FROM "
     L"mustinstall_category where mustinst_category_parent = ?1 ) GROUP BY softcateg_software_id "
     L"ORDER BY mustinst_category_order ASC  LIMIT ?2,?3",
     3},
    {7,
     L"select softver_id, softver_name, softver_version, softver_revision,software_summary, "
     L"softver_filesize,software_score,software_logourl, softver_downloadurl,softver_updatetime, "
     L"softver_porperty,softver_systems, softver_software_id, software_name, B._dmt, "
     L"software_priority from software_versions,software,(select software_id as _softwareid, "
     L"software_priority as _priority, C.dmt as _dmt from software, (select softver_id, "
     L"softver_software_id, sum(softver_downloadtimes)as dmt from software_versions group by "
     L"softver_software_id order by sum(softver_downloadtimes) DESC)as C where ((software_flag & "
     L"?3) == 0) and C.softver_software_id = software_id order by software_priority DESC, C.dmt "
     L"DESC, software_score DESC limit ?1,?2)as B where software.software_id = "
     L"software_versions.softver_software_id and B._softwareid = software.software_id order by "
     L"B._priority DESC, B._dmt DESC, software.software_score DESC",
     16},
    {8,
     L"select softver_id, softver_name, softver_version, softver_revision,software_summary, "
     L"softver_filesize,software_score,software_logourl, softver_downloadurl,softver_updatetime, "
     L"softver_porperty,softver_systems, softver_software_id, software_name, B._dmt, "
     L"software_priority from software_versions,software,(select software_id as _softwareid, "
     L"software_priority as _priority, C.dmt as _dmt from software, (select softver_id, "
     L"softver_software_id, sum(softver_downloadtimes)as dmt from software_versions group by "
     L"softver_software_id order by sum(softver_downloadtimes) DESC)as C where ((software_flag & "
     L"?3) == 0) and C.softver_software_id = software_id order by C.dmt DESC limit ?1,?2)as B "
     L"where software.software_id = software_versions.softver_software_id and B._softwareid = "
     L"software.software_id order by B._dmt DESC",
     16},
    {9,
     L"select softver_id, softver_name, softver_version, softver_revision,software_summary, "
     L"softver_filesize,software_score,software_logourl, softver_downloadurl,softver_updatetime, "
     L"softver_porperty,softver_systems, softver_software_id, software_name, B._dmt, "
     L"software_priority from software_versions,software,(select software_id as _softwareid, "
     L"software_priority as _priority, C.dmt as _dmt from software, (select softver_id, "
     L"softver_software_id, sum(softver_downloadtimes)as dmt from software_versions group by "
     L"softver_software_id order by sum(softver_downloadtimes) DESC)as C where ((software_flag & "
     L"?3) == 0) and C.softver_software_id = software_id order by software_score DESC limit "
     L"?1,?2)as B where software.software_id = software_versions.softver_software_id and "
     L"B._softwareid = software.software_id order by software.software_score DESC",
     16},
    {4,
     L"select softver_id, softver_name, "
     L"softver_version,softver_revision,software_summary,softver_filesize,software_score,software_"
     L"logourl,softver_downloadurl, softver_updatetime, softver_porperty, "
     L"softver_systems,softver_software_id, software_name,B._dmt, software_priority from "
     L"software_versions,software, (select software_id as _softwareid, software_priority as "
     L"_priority, software_score as _score, C.dmt as _dmt from software, (select softver_id, "
     L"softver_software_id, sum(softver_downloadtimes)as dmt from software_versions group by "
     L"softver_software_id order by sum(softver_downloadtimes) DESC)as C where "
     L"software_category_id = ?1 and ((software_flag & ?4) == 0) and C.softver_software_id = "
     L"software_id order by software_priority DESC, C.dmt DESC, software_score DESC limit ?2,?3)as "
     L"B where B._softwareid = software.software_id and software.software_id = "
     L"software_versions.softver_software_id order by B._priority DESC, B._dmt DESC, "
     L"software.software_score DESC",
     16},
    {5,
     L"select softver_id, softver_name, "
     L"softver_version,softver_revision,software_summary,softver_filesize,software_score,software_"
     L"logourl,softver_downloadurl, softver_updatetime, softver_porperty, "
     L"softver_systems,softver_software_id, software_name,B._dmt, software_priority from "
     L"software_versions,software, (select software_id as _softwareid, software_priority as "
     L"_priority, software_score as _score, C.dmt as _dmt from software, (select softver_id, "
     L"softver_software_id, sum(softver_downloadtimes)as dmt from software_versions group by "
     L"softver_software_id order by sum(softver_downloadtimes) DESC)as C where "
     L"software_category_id = ?1 and ((software_flag & ?4) == 0) and C.softver_software_id = "
     L"software_id order by C.dmt DESC limit ?2,?3)as B where B._softwareid = software.software_id "
     L"and software.software_id = software_versions.softver_software_id order by B._dmt DESC",
     16},
    {6,
     L"select softver_id, softver_name, "
     L"softver_version,softver_revision,software_summary,softver_filesize,software_score,software_"
     L"logourl,softver_downloadurl, softver_updatetime, softver_porperty, "
     L"softver_systems,softver_software_id, software_name,B._dmt, software_priority from "
     L"software_versions,software, (select software_id as _softwareid, software_priority as "
     L"_priority, software_score as _score, C.dmt as _dmt from software, (select softver_id, "
     L"softver_software_id, sum(softver_downloadtimes)as dmt from software_versions group by "
     L"softver_software_id order by sum(softver_downloadtimes) DESC)as C where "
     L"software_category_id = ?1 and ((software_flag & ?4) == 0) and C.softver_software_id = "
     L"software_id order by software_score DESC limit ?2,?3)as B where B._softwareid = "
     L"software.software_id and software.software_id = software_versions.softver_software_id order "
     L"by software_score DESC",
     16},
    {10,
     L"SELECT software_versions.softver_id, software_versions.softver_name, "
     L"software_versions.softver_version,software_versions.softver_revision, "
     L"software.software_summary, software_versions.softver_filesize, software.software_score, "
     L"software.software_logourl, "
     L"software_versions.softver_downloadurl,software_versions.softver_updatetime, "
     L"software_versions.softver_porperty, software_versions.softver_systems, "
     L"software_versions.softver_software_id, software.software_flag, "
     L"software_versions.softver_downloadtimes, software.software_name FROM $:software_versions$ "
     L"JOIN $:software$ ON software_versions.softver_software_id = software.software_id WHERE "
     L"software.software_name LIKE ?1 ESCAPE '\\' OR software.software_panel LIKE ?2 ESCAPE "
     L"'\\' OR software.software_summary LIKE ?3 ESCAPE '\\'  LIMIT ?4,?5",
     16},
    {11,
     L"SELECT * FROM $:software_expression$ WHERE softexp_software_id IN (SELECT "
     L"softver_software_id FROM $:software_versions$ WHERE softver_id = ?1)",
     11},
    {12,
     L"SELECT "
     L"softverexp_id,softverexp_type,softverexp_path,softverexp_key,softverexp_extract,softverexp_"
     L"format,softverexp_verb,softverexp_operation,softverexp_flag,softverexp_value,softverexp_"
     L"group,softverexp_softverid FROM softver_expression WHERE softverexp_softverid IN (SELECT "
     L"softver_id FROM software_versions WHERE softver_software_id = ?1)",
     12},
    {13, L"SELECT * FROM software_expression WHERE softexp_software_id = ?1", 11},
    {14, L"SELECT db_version, dbdata_version  FROM $:db_version$ WHERE db_index = ?1", 2},
    {15,
     L"SELECT software_versions.softver_id, software_versions.softver_name, "
     L"software_versions.softver_version,software_versions.softver_revision, "
     L"software.software_summary, software_versions.softver_filesize, software.software_score, "
     L"software.software_logourl, "
     L"software.software_category_id,software_versions.softver_updatetime, "
     L"software_versions.softver_porperty, "
     L"software_versions.softver_systems,software_versions.softver_software_id  FROM "
     L"$:software_versions$ JOIN $:software$ ON software_versions.softver_software_id = "
     L"software.software_id WHERE software_versions.softver_id =?1",
     13},
    {16,
     L"SELECT "
     L"softverexp_id,softverexp_type,softverexp_path,softverexp_key,softverexp_extract,softverexp_"
     L"format,softverexp_verb,softverexp_operation,softverexp_flag,softverexp_value,softverexp_"
     L"group,softverexp_softverid FROM $:softver_expression$",
     12},
    {17, L"SELECT * FROM $:software_expression$", 11},
    {18,
     L"INSERT OR REPLACE INTO $:software$(software_id, software_name, software_language, "
     L"software_flag, software_category_id, software_panel, software_updateto, "
     L"software_getversion_type, software_getversion_path, software_getversion_key, "
     L"software_getversion_extract, software_getversion_format, software_getversion_verb, "
     L"software_base_edition,software_summary, software_helpstring,software_logourl, "
     L"software_score, software_praise, software_medium, software_criticize, software_priority) "
     L"VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
     L"?19, ?20, ?21, ?22)",
     0},
    {19,
     L"UPDATE $:software$ SET software_score = ?1, software_praise = ?2, software_medium = ?3, "
     L"software_criticize = ?4 WHERE software_id = ?5",
     0},
    {20,
     L"INSERT OR REPLACE INTO $:software_expression$(softexp_id, softexp_type, softexp_path, "
     L"softexp_key, softexp_extract, softexp_format, softexp_verb, softexp_operation, "
     L"softexp_value, softexp_group, softexp_software_id) VALUES(?1, ?2, ?3,?4, ?5, ?6, ?7, ?8, "
     L"?9, ?10, ?11)",
     0},
    {21,
     L"INSERT OR REPLACE INTO $:softver_expression$(softverexp_id, softverexp_type, "
     L"softverexp_path, softverexp_key, softverexp_extract, softverexp_format, softverexp_verb, "
     L"softverexp_operation, softverexp_flag, softverexp_value, softverexp_group, "
     L"softverexp_softverid) VALUES(?1, ?2, ?3,?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
     0},
    {22,
     L"INSERT OR REPLACE INTO $:software_versions$(softver_id, softver_software_id, softver_name, "
     L"softver_introduce, softver_revision, softver_version, softver_preverid, softver_porperty, "
     L"softver_systems, softver_downloadtimes, softver_filecid, softver_filesize, "
     L"softver_downloadurl, softver_updatetime, softver_normalinstallcmd, "
     L"softver_slientinstallcmd) VALUES(?1, ?2,  ?3,?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
     L"?14, ?15, ?16)",
     0},
    {23, L"SELECT softver_id, softver_software_id FROM $:software_versions$", 2},
    {24,
     L"INSERT OR REPLACE INTO $:db_version$(db_index, db_version, dbdata_version) VALUES(?1, ?2, "
     L"?3)",
     0},
    {25,
     L"INSERT OR REPLACE INTO $:softall_category$(softall_category_id, softall_category_name, "
     L"softall_category_parent, softall_category_order, softall_software_num) VALUES(?1, ?2, ?3, "
     L"?4, ?5)",
     0},
    {26,
     L"INSERT OR REPLACE INTO $:mustinstall_category$(mustinst_category_id, "
     L"mustinst_category_name, mustinst_category_parent, mustinst_category_order) VALUES(?1, ?2, "
     L"?3, ?4)",
     0},
    {27,
     L"INSERT OR REPLACE INTO $:mustinstall_category_software$(softcateg_id, "
     L"softcateg_category_id, softcateg_software_id, softcateg_software_order) VALUES(?1, ?2, ?3, "
     L"?4)",
     0},
    {28,
     L"select software_category_id,count(software_category_id) from software where software_id in "
     L"(select softver_software_id from software_versions) and (software_flag & 4) != 4 group by "
     L"software_category_id",
     2},
    {29,
     L"SELECT softver_id, softver_version, softver_downloadurl FROM $:software_versions$ WHERE "
     L"softver_preverid  = ?1",
     3},
    {30,
     L"SELECT software_versions.softver_id, software_versions.softver_name, "
     L"software_versions.softver_version,software_versions.softver_revision, "
     L"software.software_summary, software_versions.softver_filesize, software.software_score, "
     L"software.software_logourl, software_versions.softver_downloadurl, "
     L"software_versions.softver_updatetime, software_versions.softver_introduce  FROM "
     L"$:software_versions$ JOIN $:software$ ON software_versions.softver_software_id = "
     L"software.software_id WHERE software_versions.softver_id = ?1",
     11},
    {31,
     L"SELECT software_versions.softver_id, software_versions.softver_name, "
     L"software_versions.softver_version,software_versions.softver_revision, "
     L"software.software_summary, software_versions.softver_filesize, software.software_score, "
     L"software.software_logourl, software_versions.softver_downloadurl, "
     L"software_versions.softver_updatetime, software_versions.softver_introduce, "
     L"software_versions.softver_porperty, software_versions.softver_systems, "
     L"software.software_flag FROM $:software_versions$ JOIN $:software$ ON "
     L"software_versions.softver_software_id = software.software_id WHERE software.software_id = "
     L"?1",
     14},
    {32, L"DELETE FROM $:softall_category$ WHERE softall_category_id = ?1", 0},
    {33, L"DELETE FROM $:mustinstall_category$ WHERE mustinst_category_id = ?1", 0},
    {34, L"DELETE FROM $:mustinstall_category_software$ WHERE softcateg_id = ?1", 0},
    {35, L"DELETE FROM $:software_expression$ WHERE softexp_id = ?1", 0},
    {36, L"DELETE FROM $:software_versions$ WHERE softver_id = ?1", 0},
    {37, L"DELETE FROM $:softver_expression$ WHERE softverexp_id = ?1", 0},
    {38,
     L"SELECT "
     L"softverexp_id,softverexp_type,softverexp_path,softverexp_key,softverexp_extract,softverexp_"
     L"format,softverexp_verb,softverexp_operation,softverexp_flag,softverexp_value,softverexp_"
     L"group,softverexp_softverid FROM $:softver_expression$ WHERE softverexp_softverid = ?1",
     12},
    {39,
     L"SELECT softver_preverid, softver_version FROM $:software_versions$ WHERE softver_id = ?1",
     2},
    {40,
     L"SELECT software_praise, software_medium, software_criticize, software_score FROM "
     L"$:software$ WHERE software_id = ?1",
     4},
    {41,
     L"SELECT software_id, software_name, software_category_id, software_getversion_type, "
     L"software_getversion_path,software_getversion_key, software_getversion_extract, "
     L"software_getversion_format, software_getversion_verb, software_summary, software_logourl, "
     L"software_score, software_priority, softver_id, softver_version FROM software join "
     L"software_versions WHERE software_id = ?1 and softver_software_id = software_id",
     15},
    {42,
     L"SELECT softver_id, softver_version, softver_downloadurl FROM software_versions WHERE "
     L"softver_software_id = ?1",
     3},
    {43, L"DELETE FROM softall_category", 0},
    {44, L"DELETE FROM software", 0},
    {45, L"DELETE FROM mustinstall_category", 0},
    {46, L"DELETE FROM mustinstall_category_software", 0},
    {47, L"DELETE  FROM software_expression", 0},
    {48, L"DELETE  FROM softver_expression", 0},
    {49, L"DELETE  FROM software_versions", 0},
    {50,
     L"select software_id, software_name, B.dmt from software, (select softver_software_id as "
     L"_software_id, softver_downloadtimes as dmt from software_versions group by "
     L"softver_software_id order by sum(dmt) desc) as B where software_name like ?1 escape "
     L"'\\' and (software_flag % 4) == 0 and software_id = B._software_id order by B.dmt desc "
     L"limit 0, 10",
     3},
    {51, L"select software_id from software where software_name like ?1 escape '\\'", 1},
    {52, L"SELECT KeyName, ValueBigint, ValueString FROM Configuration", 3},
    {53, L"INSERT INTO Configuration(KeyName, ValueBigint, ValueString) VALUES(?1, ?2, ?3)", 0},
    {54, L"UPDATE Configuration SET ValueBigint = ?1, ValueString = ?2 WHERE KeyName = ?3", 0},
    {0xFFFFFFFF, nullptr, 0},
};

// Named values, each with a zero middle field and one number; the list ends at the entry whose
// name is null.
const TemplateVariable kCatalogueTemplateVariables[] = {
    {L"TRUE", 0, {1}},        {L"FALSE", 0, {0}}, {L"S_OK", 0, {0}},
    {L"MOCK_VALUE", 0, {-1}}, {nullptr, 0, {0}},
};

namespace {

// Columns of softall_category in table order: name, SQL type and two flags. Only the first column,
// the id, has both flags set, and the null-name entry ends the list. Statement 25 writes these
// five as ?1 to ?5, and statement 1 reads all five back.
const CatalogueColumnDef kSoftallCategoryColumns[] = {
    {L"softall_category_id", L"INT", 1, 1},     {L"softall_category_name", L"NVARCHAR", 0, 0},
    {L"softall_category_parent", L"INT", 0, 0}, {L"softall_category_order", L"INT", 0, 0},
    {L"softall_software_num", L"INT", 0, 0},    {nullptr, nullptr, 0, 0},
};
// Ties a column list to SchemaHelper::Create; each table below has one such holder, and
// kCatalogueTables points at it.
const TableSchemaHolder kSoftallCategoryHolder = {&SchemaHelper::Create, kSoftallCategoryColumns};

// The 22 columns of software; statement 18 names the same 22 in the same order and binds them as
// ?1 to ?22. software_summary is the only TEXT column and software_score the only DOUBLE.
const CatalogueColumnDef kSoftwareColumns[] = {
    {L"software_id", L"INT", 1, 1},
    {L"software_name", L"NVARCHAR", 0, 0},
    {L"software_language", L"INT", 0, 0},
    {L"software_flag", L"INT", 0, 0},
    {L"software_category_id", L"INT", 0, 0},
    {L"software_panel", L"NVARCHAR", 0, 0},
    {L"software_updateto", L"INT", 0, 0},
    {L"software_getversion_type", L"NVARCHAR", 0, 0},
    {L"software_getversion_path", L"NVARCHAR", 0, 0},
    {L"software_getversion_key", L"NVARCHAR", 0, 0},
    {L"software_getversion_extract", L"NVARCHAR", 0, 0},
    {L"software_getversion_format", L"NVARCHAR", 0, 0},
    {L"software_getversion_verb", L"NVARCHAR", 0, 0},
    {L"software_base_edition", L"NVARCHAR", 0, 0},
    {L"software_summary", L"TEXT", 0, 0},
    {L"software_helpstring", L"NVARCHAR", 0, 0},
    {L"software_logourl", L"NVARCHAR", 0, 0},
    {L"software_score", L"DOUBLE", 0, 0},
    {L"software_praise", L"INT", 0, 0},
    {L"software_medium", L"INT", 0, 0},
    {L"software_criticize", L"INT", 0, 0},
    {L"software_priority", L"INT", 0, 0},
    {nullptr, nullptr, 0, 0},
};
const TableSchemaHolder kSoftwareHolder = {&SchemaHelper::Create, kSoftwareColumns};

// Four columns; statement 2 reads them with SELECT *, whose entry declares 4 to match.
const CatalogueColumnDef kMustinstallCategoryColumns[] = {
    {L"mustinst_category_id", L"INT", 1, 1},
    {L"mustinst_category_name", L"NVARCHAR", 0, 0},
    {L"mustinst_category_parent", L"INT", 0, 0},
    {L"mustinst_category_order", L"INT", 0, 0},
    {nullptr, nullptr, 0, 0},
};
const TableSchemaHolder kMustinstallCategoryHolder = {&SchemaHelper::Create,
                                                      kMustinstallCategoryColumns};

// Links must-install categories to software: statement 3 joins it to mustinstall_category on
// softcateg_category_id, and statement 27 writes all four columns.
const CatalogueColumnDef kMustinstallCategorySoftwareColumns[] = {
    {L"softcateg_id", L"INT", 1, 1},
    {L"softcateg_category_id", L"INT", 0, 0},
    {L"softcateg_software_id", L"INT", 0, 0},
    {L"softcateg_software_order", L"INT", 0, 0},
    {nullptr, nullptr, 0, 0},
};
const TableSchemaHolder kMustinstallCategorySoftwareHolder = {&SchemaHelper::Create,
                                                              kMustinstallCategorySoftwareColumns};

// Eleven columns, matching the 11 declared by the SELECT * statements 11, 13 and 17 and the eleven
// values statement 20 binds; unlike softver_expression it has no flag column.
const CatalogueColumnDef kSoftwareExpressionColumns[] = {
    {L"softexp_id", L"INT", 1, 1},           {L"softexp_type", L"NVARCHAR", 0, 0},
    {L"softexp_path", L"NVARCHAR", 0, 0},    {L"softexp_key", L"NVARCHAR", 0, 0},
    {L"softexp_extract", L"NVARCHAR", 0, 0}, {L"softexp_format", L"NVARCHAR", 0, 0},
    {L"softexp_verb", L"NVARCHAR", 0, 0},    {L"softexp_operation", L"NVARCHAR", 0, 0},
    {L"softexp_value", L"NVARCHAR", 0, 0},   {L"softexp_group", L"INT", 0, 0},
    {L"softexp_software_id", L"INT", 0, 0},  {nullptr, nullptr, 0, 0},
};
const TableSchemaHolder kSoftwareExpressionHolder = {&SchemaHelper::Create,
                                                     kSoftwareExpressionColumns};

// Sixteen columns, all bound by statement 22. softver_filesize is the only BIGINT, and
// softver_preverid links a version to its previous one, which statements 29 and 39 follow.
const CatalogueColumnDef kSoftwareVersionsColumns[] = {
    {L"softver_id", L"INT", 1, 1},
    {L"softver_software_id", L"INT", 0, 0},
    {L"softver_name", L"NVARCHAR", 0, 0},
    {L"softver_introduce", L"NVARCHAR", 0, 0},
    {L"softver_revision", L"NVARCHAR", 0, 0},
    {L"softver_version", L"NVARCHAR", 0, 0},
    {L"softver_preverid", L"INT", 0, 0},
    {L"softver_porperty", L"INT", 0, 0},
    {L"softver_systems", L"INT", 0, 0},
    {L"softver_downloadtimes", L"INT", 0, 0},
    {L"softver_filecid", L"NVARCHAR", 0, 0},
    {L"softver_filesize", L"BIGINT", 0, 0},
    {L"softver_downloadurl", L"NVARCHAR", 0, 0},
    {L"softver_updatetime", L"NVARCHAR", 0, 0},
    {L"softver_normalinstallcmd", L"NVARCHAR", 0, 0},
    {L"softver_slientinstallcmd", L"NVARCHAR", 0, 0},
    {nullptr, nullptr, 0, 0},
};
const TableSchemaHolder kSoftwareVersionsHolder = {&SchemaHelper::Create, kSoftwareVersionsColumns};

// Twelve columns: statements 12, 16 and 38 list them in this order and declare 12, and statement
// 21 binds them as ?1 to ?12.
const CatalogueColumnDef kSoftverExpressionColumns[] = {
    {L"softverexp_id", L"INT", 1, 1},
    {L"softverexp_type", L"NVARCHAR", 0, 0},
    {L"softverexp_path", L"NVARCHAR", 0, 0},
    {L"softverexp_key", L"NVARCHAR", 0, 0},
    {L"softverexp_extract", L"NVARCHAR", 0, 0},
    {L"softverexp_format", L"NVARCHAR", 0, 0},
    {L"softverexp_verb", L"NVARCHAR", 0, 0},
    {L"softverexp_operation", L"NVARCHAR", 0, 0},
    {L"softverexp_flag", L"INT", 0, 0},
    {L"softverexp_value", L"NVARCHAR", 0, 0},
    {L"softverexp_group", L"INT", 0, 0},
    {L"softverexp_softverid", L"INT", 0, 0},
    {nullptr, nullptr, 0, 0},
};
const TableSchemaHolder kSoftverExpressionHolder = {&SchemaHelper::Create,
                                                    kSoftverExpressionColumns};

// One row per db_index: statement 24 writes the index and both versions, statement 14 reads the
// two versions back for one index, and CheckSchema zeroes dbdata_version in every row when a table
// lost its rows.
const CatalogueColumnDef kDbVersionColumns[] = {
    {L"db_index", L"INT", 1, 1},
    {L"db_version", L"INT", 0, 0},
    {L"dbdata_version", L"INT", 0, 0},
    {nullptr, nullptr, 0, 0},
};
const TableSchemaHolder kDbVersionHolder = {&SchemaHelper::Create, kDbVersionColumns};

}  // namespace

// Every catalogue table with its version and schema holder; softall_category alone carries version
// 1. OnOpen and ReadableAsItStands walk the list up to the null-name entry, and CheckSchema hands
// it to SchemaManager, so a table added here is handled like the others.
const TableDescriptor kCatalogueTables[] = {
    {L"softall_category", 1, 0, 0, &kSoftallCategoryHolder},
    {L"software", 0, 0, 0, &kSoftwareHolder},
    {L"mustinstall_category", 0, 0, 0, &kMustinstallCategoryHolder},
    {L"mustinstall_category_software", 0, 0, 0, &kMustinstallCategorySoftwareHolder},
    {L"software_expression", 0, 0, 0, &kSoftwareExpressionHolder},
    {L"software_versions", 0, 0, 0, &kSoftwareVersionsHolder},
    {L"softver_expression", 0, 0, 0, &kSoftverExpressionHolder},
    {L"db_version", 0, 0, 0, &kDbVersionHolder},
    {nullptr, 0, 0, 0, nullptr},
};

namespace {

// Reads the file's schema: SQLITE_OK, or why it cannot be read now (a lock held elsewhere
// past the busy wait, damage, a read error).
int ReadSchema(sqlite3* handle) {
    sqlite3_stmt* stmt = nullptr;
    // Counting sqlite_master's rows forces SQLite to read the schema, so a busy lock, damage or a
    // read error comes back here as a code. The -1 tells SQLite that the SQL text ends at its NUL.
    int rc = sqlite3_prepare_v2(handle, "SELECT count(*) FROM sqlite_master", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        // SQLITE_ROW and SQLITE_DONE both mean the schema was read. Any other step result is
        // replaced by the connection's extended code, which carries more detail than the primary
        // code.
        rc = rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : sqlite3_extended_errcode(handle);
    }
    // Runs on every path, including a failed prepare that left stmt null, where sqlite3_finalize
    // does nothing.
    sqlite3_finalize(stmt);
    return rc;
}

// Whether a failure code says nothing of its cause: the schema check's later steps can
// leave such a code in place of the one that stopped it.
bool SaysNothing(int code) {
    // Extended codes keep their primary code in the low eight bits, so SQLITE_READONLY_DBMOVED
    // (1032) reads as SQLITE_READONLY (8) and counts as saying something.
    switch (code & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ERROR:
        case SQLITE_MISUSE:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Returns 1 when the schema was made or upgraded, or when the file can be read as it stands, and 0
// otherwise. The table names are filled either way, and a failure's code is noted before they are.
int CCatalogueDatabase::OnOpen() {
    bool ok = false;
    // Receives the tables stored under a versioned name, from CheckSchema or from
    // ReadableAsItStands. It stays empty when the schema could not be read and the fallback
    // refuses.
    std::set<std::wstring> versioned;
    // A file whose schema cannot be read now (locked elsewhere, damaged) fails the open with
    // that reason, rather than with whatever the schema check's steps leave behind.
    int failedCode = ReadSchema(Handle());
    // CheckSchema runs only on a readable schema. Otherwise ok stays false, and failedCode keeps
    // ReadSchema's code for the fallback and the failure note.
    if (failedCode == SQLITE_OK) {
        ok = CheckSchema(failedCode, versioned);
    }
    // The fallback sees only the code of the step that failed. A code whose primary part is not
    // one of the four that ReadableAsItStands accepts leaves ok false.
    if (!ok && ReadableAsItStands(failedCode, versioned)) {
        // The file cannot be written (read-only, or its folder is): a catalogue whose tables
        // all stand is still read as it is.
        ok = true;
    }
    // emptied_ may already be set, and CheckSchema sets it when a table lost its rows. The
    // settings file's data version is then reset, even when the open goes on to fail.
    if (emptied_.load()) {
        ResetCatalogueDataVersion(settingsFile_);
    }
    if (!ok) {
        // A primary code of OK, ERROR or MISUSE names no cause, so the schema is read once more. A
        // real code from that read replaces it, while a clean read keeps the old one. For example,
        // a CheckSchema failure left as SQLITE_ERROR becomes SQLITE_BUSY if another process holds
        // the lock now.
        if (SaysNothing(failedCode)) {
            // The code was lost on the way: a lock taken meanwhile, or damage, tells itself.
            const int now = ReadSchema(Handle());
            failedCode = now != SQLITE_OK ? now : failedCode;
        }
        NoteOpenFailure(failedCode);
    }
    // Filled whatever ok is. Each table maps to its own name, or to its name plus version when it
    // is stored versioned: softall_category, version 1, maps to softall_category1, and db_version,
    // version 0, to db_version0.
    auto& names = TableNames();
    for (const TableDescriptor* table = kCatalogueTables; table->name != nullptr; ++table) {
        std::wstring stored = table->name;
        if (versioned.count(table->name) != 0) {
            stored += std::to_wstring(table->version);
        }
        names[table->name] = stored;
    }
    // What the check wrote (tables made, versions) is no change by another.
    NoteOwnWrite();
    return ok ? 1 : 0;
}

// Makes or upgrades every table inside a savepoint and returns whether that worked and was kept.
// failedCode gets the connection's extended code at the failure, and versioned gets the tables
// SchemaManager stores under versioned names.
bool CCatalogueDatabase::CheckSchema(int& failedCode, std::set<std::wstring>& versioned) {
    bool ok = false;
    // The tables are made or upgraded in one transaction (nested in one already open), so a new
    // file costs one journal and one sync rather than one per statement. What succeeded is kept.
    Connection connection(Handle());
    // A failed SAVEPOINT leaves grouped false. The upgrade still runs, with each statement on its
    // own, and no RELEASE or ROLLBACK TO follows.
    const bool grouped = connection.Exec(L"SAVEPOINT CatalogueSchema");
    {
        // The inner scope destroys the SchemaManager before RELEASE runs, and SetWritesMustFit is
        // set before UpgradeAll so that it holds for every table.
        SchemaManager schema(kCatalogueTables, Handle(), false, kCatalogueVersionTable);
        schema.SetWritesMustFit(true);
        ok = schema.UpgradeAll();
        if (!ok) {
            // Read straight after UpgradeAll, before VersionedNames or the UPDATE below can
            // replace the connection's last error.
            failedCode = sqlite3_extended_errcode(Handle());
        }
        versioned = schema.VersionedNames();
        if (!schema.RowsLost().empty()) {
            // A table of another shape was made anew without its rows: the catalogue no longer
            // holds what its data version says. The stored version is cleared, so that the
            // build mode builds it again and the next update imports it whole.
            const std::wstring versions =
                versioned.count(L"db_version") != 0 ? L"db_version0" : L"db_version";
            // The table is named the way OnOpen maps it: db_version0 when db_version is stored
            // versioned, else db_version. The UPDATE has no WHERE, so every row's data version
            // becomes 0.
            connection.Exec(L"UPDATE " + versions + L" SET dbdata_version = 0");
            // Makes OnOpen reset the settings file's data version. It also makes ReopenIfReplaced
            // read the file again once its stamp differs from the opened one.
            emptied_.store(true);
        }
    }
    // When RELEASE fails, the savepoint is rolled back, undoing the whole upgrade, and then
    // released to leave the savepoint stack; the open then counts as failed.
    if (grouped && !connection.Exec(L"RELEASE CatalogueSchema")) {
        connection.Exec(L"ROLLBACK TO CatalogueSchema");
        connection.Exec(L"RELEASE CatalogueSchema");
        if (ok) {
            // Only an upgrade that had succeeded takes the RELEASE failure's code; a failed
            // upgrade keeps the code of its own failure.
            failedCode = sqlite3_extended_errcode(Handle());
        }
        ok = false;
    }
    return ok;
}

// Lets an open whose writes were refused go on when every catalogue table already stands. Only the
// primary codes READONLY, CANTOPEN, PERM and AUTH qualify; any other code returns false without
// looking at the file.
bool CCatalogueDatabase::ReadableAsItStands(int failedCode, std::set<std::wstring>& versioned) {
    switch (failedCode & 0xFF) {
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            break;
        default:
            return false;
    }
    std::set<std::wstring> found;
    Connection connection(Handle());
    for (const TableDescriptor* table = kCatalogueTables; table->name != nullptr; ++table) {
        // A table with a version above zero counts under its versioned name when that copy exists,
        // for example softall_category1. Otherwise, and for every version-0 table, its plain name
        // must exist. A single missing table returns false and leaves versioned untouched.
        const std::wstring copy = table->name + std::to_wstring(table->version);
        if (table->version > 0 && connection.TableExists(copy)) {
            found.insert(table->name);
        } else if (!connection.TableExists(table->name)) {
            return false;
        }
    }
    // Assigned only once every table was found, so OnOpen names the versioned copies found here.
    versioned = std::move(found);
    return true;
}

// Stamps a path with whether it exists, its size and last write time, and, where the file can be
// opened, its volume serial and file index. An empty path or a failed attribute query yields a
// stamp whose exists is false. A file that cannot be opened keeps size and time but leaves the
// identity fields at their defaults.
CatalogueFileStamp StampCatalogueFile(const std::wstring& path) {
    CatalogueFileStamp stamp;
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (path.empty() || !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes)) {
        return stamp;
    }
    stamp.exists = true;
    // Joins the two 32-bit halves: high 1 and low 5 give 4294967301 bytes. The write time is
    // joined the same way from FILETIME's halves.
    stamp.size =
        static_cast<std::uint64_t>(attributes.nFileSizeHigh) << 32 | attributes.nFileSizeLow;
    stamp.written = static_cast<std::uint64_t>(attributes.ftLastWriteTime.dwHighDateTime) << 32 |
                    attributes.ftLastWriteTime.dwLowDateTime;
    // The three share modes let the stamp be taken while another process holds the file open for
    // writing or deletion. Only GENERIC_READ is asked for, and the handle is closed right after
    // the one query.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return stamp;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // The volume serial and file index belong to the file rather than to its path, so a different
    // file put at the same path gets other values.
    if (GetFileInformationByHandle(file, &info)) {
        stamp.volume = info.dwVolumeSerialNumber;
        stamp.indexHigh = info.nFileIndexHigh;
        stamp.indexLow = info.nFileIndexLow;
    }
    CloseHandle(file);
    return stamp;
}

// Records where the catalogue lives and stamps the opened file, so that later stamps are compared
// with it; notBuilt seeds emptied_. The progress handler goes only on an open handle, and
// openFailure_ is cleared last, under openLock_.
void CCatalogueDatabase::NoteOpened(std::wstring path, std::wstring dataDir,
                                    std::wstring profilesDir, bool notBuilt) {
    path_ = std::move(path);
    dataDir_ = std::move(dataDir);
    profilesDir_ = std::move(profilesDir);
    opened_ = StampCatalogueFile(path_);
    emptied_.store(notBuilt);
    if (Handle() != nullptr) {
        // SQLite calls OnProgress about every 1000 virtual-machine steps, and a nonzero return
        // there interrupts the running statement.
        constexpr int kStepsBetweenLooks = 1000;
        sqlite3_progress_handler(Handle(), kStepsBetweenLooks, &CCatalogueDatabase::OnProgress,
                                 this);
    }
    platform::object_lock hold(openLock_);
    openFailure_ = S_OK;
}

// Keeps the paths for a later retry and stamps the file as it was when the open was judged failed.
// The failure, stamp, path and keptAside are stored together under openLock_, so OpenRetryDue
// reads one matching set.
void CCatalogueDatabase::NoteOpenFailed(std::wstring path, std::wstring dataDir,
                                        std::wstring profilesDir, HRESULT failure, bool keptAside) {
    path_ = std::move(path);
    dataDir_ = std::move(dataDir);
    profilesDir_ = std::move(profilesDir);
    const CatalogueFileStamp judged = StampCatalogueFile(path_);
    platform::object_lock hold(openLock_);
    openFailure_ = failure;
    judged_ = judged;
    judgedPath_ = path_;
    keptAside_ = keptAside;
}

// Interrupts a statement only while a transaction is open on an abandoned database; statements
// outside a transaction run on. It is static, and the database arrives as the handler's argument.
int CCatalogueDatabase::OnProgress(void* self) {
    const auto* database = static_cast<const CCatalogueDatabase*>(self);
    return database->abandoned_.load() && !database->transactions_.empty() ? 1 : 0;
}

HRESULT CCatalogueDatabase::OpenFailure() const {
    platform::object_lock hold(openLock_);
    return openFailure_;
}

// Decides, from the file's current stamp, whether a failed open is tried again. Success never
// retries. A file kept aside, a lock or changing-catalogue failure, or a stamp unlike the judged
// one always does. Otherwise only a damage failure can retry, when DamageJudgementDue agrees.
bool CCatalogueDatabase::OpenRetryDue(const CatalogueFileStamp& now) const {
    HRESULT failure = S_OK;
    std::wstring path;
    {
        platform::object_lock hold(openLock_);
        if (SUCCEEDED(openFailure_)) {
            return false;
        }
        if (keptAside_ || openFailure_ == kStorageLocked || openFailure_ == kCatalogueChanging ||
            !(now == judged_)) {
            return true;
        }
        // Copied so that DamageJudgementDue runs without openLock_ held.
        failure = openFailure_;
        path = judgedPath_;
    }
    return failure == kStorageCorrupt && DamageJudgementDue(path, now);
}

// Moves opened_ to the file's current stamp after this program's own writes, so their size and
// time changes are not taken for another writer later. When SameFile does not match, opened_ stays
// as it was.
void CCatalogueDatabase::NoteOwnWrite() {
    const CatalogueFileStamp now = StampCatalogueFile(path_);
    if (now.SameFile(opened_)) {
        opened_ = now;
    }
}

// Counts nested holds. Only the first hold takes the lock on the data folder; later holds, and
// every hold when there is no data folder, just count. The busy wait is read from the profiles
// folder on the first real acquire and kept in busyWaitMs_.
HRESULT CCatalogueDatabase::HoldBuildLock() {
    if (buildLockHolds_ > 0 || dataDir_.empty()) {
        ++buildLockHolds_;
        return S_OK;
    }
    if (busyWaitMs_ == 0) {
        busyWaitMs_ = ReadCatalogueBusyWait(profilesDir_);
    }
    const DWORD taken = buildLock_.Acquire(dataDir_, busyWaitMs_);
    // Only WAIT_TIMEOUT refuses; any other result of Acquire counts as held.
    if (taken == WAIT_TIMEOUT) {
        // A build holds it past the wait: this write would go into a file about to be replaced.
        return kStorageLocked;
    }
    ++buildLockHolds_;
    return S_OK;
}

// Releases the lock when the last hold goes. A release at a count of zero does nothing, so the
// count cannot go below zero.
void CCatalogueDatabase::ReleaseBuildLock() {
    if (buildLockHolds_ > 0 && --buildLockHolds_ == 0) {
        buildLock_.Release();
    }
}

// BeginTransaction calls it to bring the connection to the file that now stands at the path.
// Nothing happens without a data folder or while any transaction is open, so the file is never
// swapped under open savepoints.
HRESULT CCatalogueDatabase::ReopenIfReplaced() {
    if (dataDir_.empty() || !transactions_.empty() || Database::InTransaction()) {
        return S_OK;
    }
    const CatalogueFileStamp now = StampCatalogueFile(path_);
    // After a failed open, its failure is returned unless OpenRetryDue says a retry is due. An
    // open file that has left its path gives kCatalogueMoved.
    const HRESULT lastOpen = OpenFailure();
    if (FAILED(lastOpen)) {
        // Not open: opened here, off the user-interface thread, once that is due; else the
        // batch hears why at once.
        if (!OpenRetryDue(now)) {
            return lastOpen;
        }
    } else if (!now.exists) {
        // Answered from a file that left its path it would go on as if nothing happened.
        return kCatalogueMoved;
    }
    // A file holding no catalogue that another wrote into (a copy over it, another program's
    // update) is read again as it now stands.
    if (SUCCEEDED(lastOpen) && Handle() != nullptr && now.SameFile(opened_) &&
        !(emptied_.load() && !(now == opened_))) {
        // Keeps the current handle when the same file is open and it is not an emptied catalogue
        // that has been written since. For example, an emptied file whose size has grown is
        // reopened.
        return S_OK;
    }
    // Drops the handle, the open hook, the table names and the emptied flag, so nothing from the
    // old file is left in place when the reopen fails.
    Close();
    ResetOpenHook();
    TableNames().clear();
    emptied_.store(false);
    // The copies stay valid whatever OpenCatalogue, which also receives *this, does to these
    // members while it runs.
    const std::wstring dataDir = dataDir_;
    const std::wstring profilesDir = profilesDir_;
    // The worker does not wait for a file still being written: the next batch tries again;
    // nor, after an open that failed, for a lock held elsewhere.
    const CatalogueOpenResult result =
        OpenCatalogue(dataDir, profilesDir, *this, nullptr, SUCCEEDED(lastOpen), false);
    // A failed reopen closes again and returns its failure, or E_FAIL when it carries none.
    if (!result.opened) {
        Close();
        return FAILED(result.failure) ? result.failure : E_FAIL;
    }
    return S_OK;
}

// Pushes savepoint number onto the stack. An abandoned database refuses with E_ABORT before
// anything else. The outermost call also holds the build lock, reopens a replaced file and ensures
// the open hook. A refusal is kept in failedBegin_, so CommitTransaction can report it for the
// same number.
bool CCatalogueDatabase::BeginTransaction(std::uint32_t number) {
    const bool outermost = transactions_.empty();
    if (abandoned_.load()) {
        failedBegin_ = {number, E_ABORT};
        // refusedOpen_ is true only for an outermost refusal; CloseTransaction clears it when that
        // number is closed.
        refusedOpen_ = outermost;
        return false;
    }
    if (outermost) {
        // No build puts a new file in place from here to the commit: the writes reach the file
        // that stands at the path, the one a build then copies.
        HRESULT reopened = HoldBuildLock();
        // The hold is given back when the reopen fails, so a refused begin keeps no hold.
        if (SUCCEEDED(reopened)) {
            reopened = ReopenIfReplaced();
            if (FAILED(reopened)) {
                ReleaseBuildLock();
            }
        }
        if (FAILED(reopened)) {
            // Its commit is told the same reason as the queries are.
            failedBegin_ = {number, reopened};
            refusedOpen_ = true;
            return false;
        }
        // A file opened again has its schema checked before the transaction begins.
        EnsureOpenHook();
    }
    // A failed savepoint gives back the outermost hold; a nested begin took none.
    if (!Savepoint(number)) {
        if (outermost) {
            ReleaseBuildLock();
        }
        return false;
    }
    if (outermost) {
        // Kept from the outermost begin, so that CommitTransaction can tell whether anything was
        // written.
        changesAtBegin_ = Handle() != nullptr ? sqlite3_total_changes(Handle()) : 0;
    }
    // Each entry starts with no failure; MarkOpenTransactionsFailed fills it in later.
    transactions_.push_back({number, S_OK});
    return true;
}

// Marks every open transaction that has no failure yet with why, or with E_FAIL when why is not a
// failure; a failure recorded earlier is kept.
void CCatalogueDatabase::MarkOpenTransactionsFailed(HRESULT why) {
    for (OpenTransaction& open : transactions_) {
        if (SUCCEEDED(open.failure)) {
            open.failure = FAILED(why) ? why : E_FAIL;
        }
    }
}

// Gives the failure a commit must report: E_ABORT once abandoned with transactions open, else the
// oldest recorded failure, else E_ABORT when SQLite left the transaction while savepoints are
// still on the stack, else S_OK.
HRESULT CCatalogueDatabase::OpenTransactionFailure() const {
    if (abandoned_.load() && !transactions_.empty()) {
        return E_ABORT;
    }
    for (const OpenTransaction& open : transactions_) {
        if (FAILED(open.failure)) {
            return open.failure;
        }
    }
    // Our savepoints are open, yet the connection is back in autocommit: SQLite rolled the
    // transaction back after an error.
    if (!transactions_.empty() && !Database::InTransaction()) {
        return E_ABORT;
    }
    return S_OK;
}

// Pops number and every transaction opened after it, returning in failure the first failure among
// them, from number on; false when number is not open. For example, with 1 (S_OK), 2 (E_FAIL) and
// 3 (E_ABORT) open, closing 2 gives E_FAIL and leaves 1.
bool CCatalogueDatabase::CloseTransaction(std::uint32_t number, HRESULT& failure) {
    failure = S_OK;
    if (refusedOpen_ && failedBegin_.first == number) {
        refusedOpen_ = false;
    }
    for (auto it = transactions_.begin(); it != transactions_.end(); ++it) {
        if (it->number == number) {
            for (auto later = it; later != transactions_.end(); ++later) {
                if (SUCCEEDED(failure) && FAILED(later->failure)) {
                    failure = later->failure;
                }
            }
            transactions_.erase(it, transactions_.end());
            return true;
        }
    }
    return false;
}

bool CCatalogueDatabase::CommitTransaction(std::uint32_t number, HRESULT* why) {
    HRESULT failure = S_OK;
    // Taken before the stack is cut, since OpenTransactionFailure looks at the open entries.
    const HRESULT lost = OpenTransactionFailure();
    // A number that is not open reports its refused begin's reason, or E_UNEXPECTED.
    if (!CloseTransaction(number, failure)) {
        if (why != nullptr) {
            *why = failedBegin_.first == number && FAILED(failedBegin_.second) ? failedBegin_.second
                                                                               : E_UNEXPECTED;
        }
        return false;
    }
    // A loss of the whole transaction counts only when the closed entries had no failure of their
    // own.
    if (SUCCEEDED(failure) && FAILED(lost)) {
        failure = lost;
    }
    if (FAILED(failure)) {
        // A write inside failed: committing the rest would report a half import as done.
        RollbackTo(number);
        EndOfTransaction();
        if (why != nullptr) {
            *why = failure;
        }
        return false;
    }
    // When RELEASE fails, its reason is taken before ROLLBACK TO runs, and the savepoint is then
    // rolled back.
    if (!Release(number)) {
        if (why != nullptr) {
            *why = LastFailure();
        }
        RollbackTo(number);
        EndOfTransaction();
        return false;
    }
    // A nested commit stops here. Only the outermost one notes the write, gives back the build
    // lock and may clear emptied_.
    if (!transactions_.empty()) {
        return true;
    }
    // Compares the total change count with the outermost begin's: 120 at begin and 125 now means
    // rows were written.
    const bool wrote = Handle() != nullptr && sqlite3_total_changes(Handle()) > changesAtBegin_;
    NoteOwnWrite();
    EndOfTransaction();
    if (wrote) {
        // Written again by an update: read as it now stands.
        emptied_.store(false);
    }
    return true;
}

// Says whether a commit must be refused because the file changed under it: S_OK without a data
// folder or when the same file still stands, kStorageMoved when another file stands there now, and
// kCatalogueMoved when none does.
HRESULT CCatalogueDatabase::CommitRefusal() {
    if (dataDir_.empty()) {
        return S_OK;
    }
    const CatalogueFileStamp now = StampCatalogueFile(path_);
    if (now.SameFile(opened_)) {
        return S_OK;
    }
    return now.exists ? kStorageMoved : kCatalogueMoved;
}

// Gives back the build lock once the stack is empty; a nested end keeps it.
void CCatalogueDatabase::EndOfTransaction() {
    if (transactions_.empty()) {
        ReleaseBuildLock();
    }
}

// Pops number and all later savepoints, then rolls back to it. It returns false without touching
// the lock when number is not open; otherwise it returns the rollback's result and gives back the
// lock once the stack is empty.
bool CCatalogueDatabase::RollbackTransaction(std::uint32_t number) {
    HRESULT failure = S_OK;
    if (!CloseTransaction(number, failure)) {
        return false;
    }
    const bool rolledBack = RollbackTo(number);
    EndOfTransaction();
    return rolledBack;
}

// Binds the store once to a database and to the statement ids it uses to read all configuration
// rows, insert one and update one. A second call or a null database returns false and changes
// nothing.
bool ConfigurationStore::SetParams(Database* database, std::uint32_t selectAllId,
                                   std::uint32_t insertId, std::uint32_t updateId) {
    if (bound_ || database == nullptr) {
        return false;
    }
    database_ = database;
    selectAllId_ = selectAllId;
    insertId_ = insertId;
    updateId_ = updateId;
    bound_ = true;
    return true;
}

}  // namespace storage
