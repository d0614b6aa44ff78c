/*
 * Keeps a damaged store file under a free ".damaged" name beside it. The loop tries numbered names
 * in turn and skips any name that is taken, either by the file itself or by one of its journals.
 * It then moves or copies the file there. Once the file is kept, each journal that exists is moved
 * beside the copy under the same suffix.
 */
#include "storage/damaged_file.h"

#include "platform/files.h"

namespace storage {

namespace {

// After this many names are tried without keeping the file, the function gives up with false.
constexpr int kMaxCopies = 1000;

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Whether the name and every journal name beside it are free.
bool Free(const std::wstring& name) {
    if (Exists(name)) {
        return false;
    }
    for (const wchar_t* suffix : kStoreJournalSuffixes) {
        if (Exists(name + suffix)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool KeepDamagedFile(const std::wstring& path, KeepAside how, std::wstring& keptAs) {
    keptAs.clear();
    for (int n = 1; n <= kMaxCopies && keptAs.empty(); ++n) {
        // n = 1 gives "<path>.damaged" and n = 3 gives "<path>.damaged-3".
        const std::wstring name =
            path + L".damaged" + (n == 1 ? std::wstring() : L"-" + std::to_wstring(n));
        if (!Free(name)) {
            continue;
        }
        // Neither a move nor a copy replaces what another process put there meanwhile.
        const BOOL kept = how == KeepAside::kMove ? MoveFileExW(path.c_str(), name.c_str(), 0)
                                                  : CopyFileW(path.c_str(), name.c_str(), TRUE);
        if (kept) {
            keptAs = name;
            break;
        }
        // A name taken after Free checked it only moves the search on to the next number. Any
        // other error ends the search with false and leaves the last error in place.
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    if (keptAs.empty()) {
        return false;
    }
    for (const wchar_t* suffix : kStoreJournalSuffixes) {
        const std::wstring journal = path + suffix;
        if (Exists(journal) &&
            !MoveFileExW(journal.c_str(), (keptAs + suffix).c_str(), MOVEFILE_REPLACE_EXISTING)) {
            return false;
        }
    }
    return true;
}

}  // namespace storage
