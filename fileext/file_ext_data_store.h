// What the opener's user interface offers for a file type: the software ids of each file
// extension (the file-extension data file), the name and logo of each software id (the
// software-info data file), the path the program was started with, the command Windows has
// registered for an extension, and the child processes of a process. Main thread only.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

struct SoftInfoRecord {
    int id = 0;
    std::string name;
    std::string logo;
};

class FileExtDataStore {
  public:
    // Reads the file-extension data file ("txt:101:205:" lines). False when the file is
    // missing or cannot be opened; the earlier extensions are then kept.
    bool LoadFileExtData(const char* path);
    // Reads the software-info data file (records "id<TAB>name<TAB>logo" separated by "$$$").
    // False when the file is missing or cannot be opened; the earlier records are then kept.
    bool LoadSoftInfoData(const char* path);

    // The ids of an extension (a leading dot and any case allowed), or null.
    const std::vector<int>* GetOpenedSoftList(const std::string& extension) const;
    const SoftInfoRecord* GetSoftInfo(int id) const;
    // The processes whose parent is processId, in snapshot order. False when no snapshot.
    bool GetChildProcessIds(DWORD processId, std::vector<DWORD>& ids) const;

    void SetCurrentFilePath(const std::string& path) { currentFilePath_ = path; }
    const std::string& GetCurrentFilePath() const { return currentFilePath_; }

  private:
    std::map<std::string, std::vector<int>> extensions_;
    std::map<int, SoftInfoRecord> softInfo_;
    std::string currentFilePath_;
};

// The process-wide store.
FileExtDataStore* GetFileExtDataStore();

// The command registered under HKEY_CLASSES_ROOT for the extension (with or without its dot;
// UTF-8), as UTF-8. False when there is none or it is empty.
bool GetSystemCmdLineForExt(const std::string& extension, std::string& command);

// A copy with each ASCII letter upper-cased.
std::string ToUpperAscii(const std::string& text);

// The whole file as text mode reads it (CR LF becomes LF). False when the file is missing, is
// no file, is larger than the whole-file cap or cannot be read.
bool ReadTextFile(const char* path, std::string& text);

// Calls `piece` with each piece of the bytes of a data file, in order, as a view into them: the
// pieces end at each separator (LF or CR with `lineEnds`, else "$$$"). CR LF pairs have already
// become LF (text mode).
template <typename Piece>
void ForEachPiece(std::string_view data, bool lineEnds, Piece piece) {
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < data.size()) {
        if (lineEnds && (data[i] == '\n' || data[i] == '\r')) {
            piece(data.substr(start, i - start));
            start = ++i;
        } else if (!lineEnds && data.compare(i, 3, "$$$") == 0) {
            // The scan goes on behind the separator, so "$$$$" leaves one "$" in the next piece.
            piece(data.substr(start, i - start));
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < data.size()) {
        piece(data.substr(start));
    }
}
// The pieces as copies; for the tests and the fuzz target.
std::vector<std::string> SplitPieces(const std::string& data, bool lineEnds);
// Parsers of one piece; false when the piece is skipped.
bool ParseFileExtLine(std::string_view line, std::string& extension, std::vector<int>& ids);
bool ParseSoftInfoRecord(std::string_view record, SoftInfoRecord& info);
