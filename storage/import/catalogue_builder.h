// The catalogue builder of the database-build start mode: builds or refreshes Software.dat
// from a zip of text exports, one transaction per file, and ends. Runs on the program's main
// thread before any window exists.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"
#include "storage/catalogue_build_lock.h"
#include "storage/import/record_reader.h"
#include "storage/import/unzip_file.h"
#include "storage/sqlite_db.h"

namespace storage {

// {name; SQL type; primary key; unique}.
struct BuilderColumnDef {
    const wchar_t* name;
    const wchar_t* type;
    bool primaryKey;
    bool unique;
};

// The builder's connection to one catalogue file and one open transaction at a time.
// Throws CppSQLite3Exception like the access layer beneath it.
class BuilderDatabase {
  public:
    // Opens (creating when missing) the file.
    void Open(const std::wstring& path);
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

// Bounds of one build. The entry cap, which also bounds the whole archive, comes from the
// settings (section "Catalogue", key "MaxEntryMB").
struct CatalogueBuildOptions {
    std::uint64_t maxEntryBytes = kDefaultMaxZipEntryBytes;
    // A record (the text up to "$$$") longer than this fails the build.
    std::size_t maxRecordBytes = kDefaultMaxRecordBytes;
    // How long a build waits for another build of the same machine to end.
    DWORD lockWaitMs = 10u * 60u * 1000u;
    // How long reading the old catalogue waits for a lock another program holds on it
    // (settings "Catalogue"/"BusyWaitMs").
    DWORD busyWaitMs = 60000;
};

// The options with the entry cap of the settings file in `profilesDir`.
CatalogueBuildOptions ReadCatalogueBuildOptions(const std::wstring& profilesDir);

// Builds into a new file beside Software.dat ("Software.dat_new") and puts it in place with
// one rename after the whole import and the data version are written, so the old catalogue
// stays whole whatever happens before (a failure, a kill). One build at a time per machine.
class CCatalogueDbBuilder {
  public:
    // `dataDir`: the program's data folder (the catalogue file lies there); `key`: the
    // catalogue key.
    CCatalogueDbBuilder(std::wstring dataDir, std::string key,
                        CatalogueBuildOptions options = CatalogueBuildOptions());
    ~CCatalogueDbBuilder();
    CCatalogueDbBuilder(const CCatalogueDbBuilder&) = delete;
    CCatalogueDbBuilder& operator=(const CCatalogueDbBuilder&) = delete;

    // Takes the build lock, reads the stored data version of the catalogue and compares it
    // with `version`. When the catalogue is older (or missing), starts the new file as a
    // copy of it and creates the tables there. Returns the ready flag: 1 when the files are
    // to be imported, 0 when the catalogue is not older than `version` or on a failure
    // (see Failed).
    int Open(const wchar_t* zipPath, int version);
    // Unpacks the zip into a new folder beside it and imports every known text file into the
    // new file. A damaged zip, a zip without catalogue files, a file cut short (text after its
    // last "$$$"), a record that cannot be read or a failing statement fails the build.
    void ImportDirectory();
    // Removes the unpacked files and the work folder, whatever the outcome.
    void DeleteImportedFiles();
    // Writes the data version into the new file and puts it in place of the catalogue
    // (keeping the old one as "Software.dat_bak", or a catalogue that could not be read
    // under a new name, see DamagedCopy). Nothing happens when not ready or failed.
    void Finish();
    // Closes the connection, drops an unfinished new file, releases the lock and empties the
    // paths and the table map.
    void Close();

    bool Failed() const { return !error_.empty(); }
    // What went wrong, for the user; empty after a successful build.
    const std::wstring& Error() const { return error_; }
    // Whether a catalogue file was there before the build.
    bool HadPrevious() const { return hadPrevious_; }
    // Where Finish kept a catalogue file that could not be read (damaged, or no catalogue:
    // the build replaces it); empty when there was none.
    const std::wstring& DamagedCopy() const { return damagedCopy_; }
    // Rows of the catalogue as it stands; read after Finish and before Close.
    CatalogueBuildSummary Summarize();
    const std::wstring& CataloguePath() const { return cataloguePath_; }
    const std::wstring& WorkFolder() const { return workFolder_; }

  private:
    void CreateTables();
    int ReadStoredVersion(bool& found);
    bool IsOlder(int stored) const;
    void StartNewFile();
    void WriteVersion();
    void ImportFile(const std::wstring& name);
    void ImportTable(const std::wstring& fileName, const wchar_t* table);
    void ImportRatings(const std::wstring& fileName);
    void Fail(const std::wstring& what);
    void DropNewFile() noexcept;
    void ReleaseLock() noexcept;
    // Copies the unreadable catalogue (moves what is no file) with its journals to the first
    // free damaged-copy name; false when it cannot.
    bool KeepDamagedFile();
    // Deletes the journals still at the catalogue's name ("-journal", "-wal", "-shm"): a
    // damaged copy has taken its own; false when one cannot be.
    bool SetAsideJournals();

    std::wstring dataDir_;
    std::string key_;
    CatalogueBuildOptions options_;
    std::wstring zipPath_;
    std::wstring cataloguePath_;
    std::wstring newPath_;
    std::wstring workFolder_;
    int version_ = 0;
    std::map<std::wstring, const BuilderColumnDef*> tables_;
    int ready_ = 1;
    bool hadPrevious_ = false;
    bool damaged_ = false;   // the previous file cannot be read
    bool notAFile_ = false;  // what stands at the catalogue's name is no file (a folder)
    bool misfit_ = false;    // its tables are of another shape: the build starts empty
    std::wstring damagedCopy_;
    bool finished_ = false;
    CatalogueBuildLock lock_;
    std::wstring error_;
    BuilderDatabase db_;
};

// The builder's rating score: praise p, medium m, criticize c on a 0-10 scale with one
// decimal. A sum p + m + c + 1 that is not positive gives no score (0).
double CatalogueScore(int praise, int medium, int criticize);

// The target table of a build file name; null for names that are not imported.
const wchar_t* BuildTableOfFile(const std::wstring& fileName);
// What a record of a build file gives.
enum class BuildRecord {
    kStored,      // a row for the table
    kLeftOut,     // its flag is "0": nothing to store
    kUnreadable,  // a field is missing or a number empty: the file cannot be imported
};
// The values of one record of a build file, in the builder's column order of the file's
// table (text as it stands, numbers as their text), when it gives kStored.
BuildRecord ParseBuildRecord(const std::wstring& fileName, std::wstring_view record,
                             std::vector<std::wstring>& row);
// A record of "update_frequecny_software.txt": id and the three counts; false when a field
// is missing or empty (the record cannot be read).
bool ParseBuildRatingRecord(std::wstring_view record, int& id, int& praise, int& medium,
                            int& criticize);

// Builds the catalogue the way the start mode does (Open, ImportDirectory,
// DeleteImportedFiles, Finish, Close). Returns 0 on success or when the catalogue was already
// current, 1 on failure; `message` says what happened.
int RunCatalogueBuild(const std::wstring& dataDir, const std::string& key,
                      const std::wstring& zipPath, int version, std::wstring& message,
                      const CatalogueBuildOptions& options = CatalogueBuildOptions());

}  // namespace storage
