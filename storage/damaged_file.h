// Keeping a damaged store file aside. One naming rule for every store: the first free name of
// "<file>.damaged", "<file>.damaged-2", "<file>.damaged-3", ... beside it, never over an
// earlier copy; and the file's journals ("-journal", "-wal", "-shm") always go with it, so
// that SQLite never plays them into the file that takes its place. Any thread.
#pragma once

#include <string>

namespace storage {

// The suffixes of the journal files SQLite keeps beside a store file.
inline constexpr const wchar_t* kStoreJournalSuffixes[] = {L"-journal", L"-wal", L"-shm"};

// How the store file itself is kept aside.
enum class KeepAside {
    kMove,  // moved: nothing is left at its name
    kCopy,  // copied: the file stays where it is until something takes its place
};

// Keeps the store file `path` aside under the first free name of the rule (one whose
// journals are also free), moved or copied, and moves its journals beside the kept file
// ("<kept>-journal", ...). `keptAs` receives the name the file got, or "" when it was not
// kept. False when the file or one of its journals could not be kept (the last error says
// why).
bool KeepDamagedFile(const std::wstring& path, KeepAside how, std::wstring& keptAs);

}  // namespace storage
