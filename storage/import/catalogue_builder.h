// The catalogue builder of the database-build start mode: builds or refreshes Software.dat
// from a zip of text exports, one transaction per file, and ends. Runs on the program's main
// thread before any window exists.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "storage/sqlite_db.h"

namespace storage {

// {name; SQL type; primary key; unique}.
struct BuilderColumnDef {
    const wchar_t* name;
    const wchar_t* type;
    bool primaryKey;
    bool unique;
};

// The builder's connection: the catalogue file, its "_bak" copy and one open transaction at
// a time. Throws CppSQLite3Exception like the access layer beneath it.
class BuilderDatabase {
  public:
    // Opens (creating when missing) the file and copies it to path + "_bak" as it was.
    // Returns whether a previous file existed.
    bool Open(const std::wstring& path);
    int SetKey(const std::string& key);
    void Begin();
    void Commit();
    // Undoes the open transaction; never throws.
    void Rollback() noexcept;
    // Closes the connection; never throws.
    void Close() noexcept;
    bool IsOpen() const { return open_; }
    SQLiteDB& Db() { return db_; }
    const std::wstring& Path() const { return path_; }

  private:
    SQLiteDB db_;
    std::wstring path_;
    bool open_ = false;
    bool inTransaction_ = false;
};

// What a build leaves in the catalogue.
struct CatalogueBuildSummary {
    int categories = 0;
    int programs = 0;
    int versions = 0;
    int dataVersion = 0;
};

class CCatalogueDbBuilder {
  public:
    // `dataDir`: the program's data folder (the catalogue file lies there); `key`: the
    // catalogue key.
    CCatalogueDbBuilder(std::wstring dataDir, std::string key);
    ~CCatalogueDbBuilder();
    CCatalogueDbBuilder(const CCatalogueDbBuilder&) = delete;
    CCatalogueDbBuilder& operator=(const CCatalogueDbBuilder&) = delete;

    // Opens and keys the catalogue, creates its tables and checks the stored data version
    // against `version`. Returns the ready flag: 1 when the files are to be imported, 0 when
    // the catalogue is not older than `version` or the open failed (see Failed).
    int Open(const wchar_t* zipPath, int version);
    // Unpacks the zip beside it and imports every known text file. On any failure the
    // catalogue file is put back as it was before Open and Failed() answers true.
    void ImportDirectory();
    // Deletes the unpacked "*.txt" files (the work folder stays).
    void DeleteImportedFiles();
    // Closes the catalogue and empties the paths and the table map.
    void Close();

    bool Failed() const { return !error_.empty(); }
    // What went wrong, for the user; empty after a successful build.
    const std::wstring& Error() const { return error_; }
    // Rows of the catalogue as it stands; read before Close.
    CatalogueBuildSummary Summarize();
    const std::wstring& CataloguePath() const { return cataloguePath_; }
    const std::wstring& WorkFolder() const { return workFolder_; }

  private:
    using Row = std::vector<std::wstring>;

    void CreateTables();
    int CheckVersion();
    void ImportFile(const std::wstring& name);
    void ImportTable(const std::wstring& fileName, const wchar_t* table);
    void ImportRatings(const std::wstring& fileName);
    bool ReadText(const std::wstring& fileName, std::wstring& text) const;
    void RunInsert(const wchar_t* table, const std::vector<Row>& rows);
    void Fail(const std::wstring& what);
    void RestorePrevious() noexcept;

    std::wstring dataDir_;
    std::string key_;
    std::wstring zipPath_;
    std::wstring cataloguePath_;
    std::wstring workFolder_;
    int version_ = 0;
    std::map<std::wstring, const BuilderColumnDef*> tables_;
    int ready_ = 1;
    bool hadPrevious_ = false;
    std::wstring error_;
    BuilderDatabase db_;
};

// The builder's rating score: praise p, medium m, criticize c on a 0-10 scale with one
// decimal.
double CatalogueScore(int praise, int medium, int criticize);

// Builds the catalogue the way the start mode does (Open, ImportDirectory,
// DeleteImportedFiles, Close). Returns 0 on success or when the catalogue was already
// current, 1 on failure; `message` says what happened.
int RunCatalogueBuild(const std::wstring& dataDir, const std::string& key,
                      const std::wstring& zipPath, int version, std::wstring& message);

}  // namespace storage
