// What stands at a store file's name and whether the store can be used: one answer for every
// store opened here (the catalogue and the download manager's task database), beside the one
// keeping aside of a damaged file (damaged_file.h). Any thread.
#pragma once

#include <cstddef>
#include <string>

#include "platform/scoped_lock.h"
#include "platform/thread_annotations.h"
#include "platform/win32.h"

namespace storage {

// How a store stands before it is opened.
enum class StoreState {
    kMissing,      // nothing at the name: a new file is made there
    kUsable,       // a file that can be read and written
    kNotAFile,     // a folder, a pipe, a device: no store can stand there; kept aside
    kNotWritable,  // a file that can be read but whose writes would be refused
    kUnreadable,   // a file, or what stands at its name, that cannot be asked or read now
};

struct StoreInspection {
    StoreState state = StoreState::kMissing;
    // kNotWritable: why (kStorageReadOnly); kUnreadable: the error of the refused look, open
    // or read as an HRESULT (E_ACCESSDENIED for a refused right); S_OK otherwise.
    HRESULT cause = S_OK;
};

// Inspects the store file `path`. Missing: the name holds nothing (its folder may be missing
// too). Not a file: what stands there says it is a folder, a pipe or a device. Unreadable:
// anything else that keeps the store from being read, whatever its cause (a right refused
// on the file, on a folder on the way or on a journal beside it, too many open files, no
// memory, a read error): the file may well be a sound store, so it is never taken for a
// damaged one. A file is not writable when its read-only attribute is set, when it cannot be
// opened for writing (another owner, a read-only mount), or when what SQLite writes beside it
// cannot be: a journal already there that cannot be opened for writing, or, without one, a
// folder where no file can be made; nor when a file there may not grow a page past the store's
// size (a size limit the process runs under, the file system's largest file).
StoreInspection InspectStore(const std::wstring& path);

// Whether every file the store `path` writes can be written (see InspectStore): S_OK, or
// kStorageReadOnly, or kStorageFileTooLarge for a store that may not grow a page past its size.
HRESULT CheckStoreWritable(const std::wstring& path);
// The same question for a store whose file is open now: its file is asked for write access
// (its read-only attribute, an immutable file, a read-only mount) and never opened here, since
// closing another handle of it would let go of the locks the open connection holds on it; its
// journal and folder are asked as above. The connection's own handle keeps writing to the file
// whatever its owner becomes. Nothing at the name any more, or a folder there, is no store that
// can be written.
HRESULT CheckOpenStoreWritable(const std::wstring& path);

// CheckOpenStoreWritable and CheckStoreSpace for one open store, asked again only when the answer
// may have changed. Each call asks, by the store's host names and through SQLite's own access
// test, what the store file and its journal (and while there is none, its folder) tell of
// themselves: what stands there, its rights, and whether it may be written now (another owner,
// an immutable file, a read-only mount refuse it), never its size or times, which every write
// changes; and how large the process may make a file. The whole check, which makes a file
// beside the store and lists its folder, runs only when one of those changed (never because of
// what it made and took away itself). Nothing goes through the Windows path look-up on a call
// whose answer is known, so a call costs a few system calls whatever the number of rows or of
// files beside the store. Any thread.
class OpenStoreCheck {
  public:
    OpenStoreCheck() = default;
    OpenStoreCheck(const OpenStoreCheck&) = delete;
    OpenStoreCheck& operator=(const OpenStoreCheck&) = delete;

    // The store asked from now on (empty: none, every answer S_OK); forgets what was known.
    void SetPath(const std::wstring& path);
    // S_OK, or kStorageReadOnly, or kStorageFileTooLarge, as CheckOpenStoreWritable answers.
    HRESULT Check();
    // As CheckStoreSpace(path, bytes) answers.
    HRESULT CheckSpace(std::size_t bytes);

  private:
    // What a host name tells of itself.
    struct Look {
        int kind = 0;  // 0 nothing there, -1 cannot be asked, else std::filesystem::file_type
        unsigned rights = 0;
        bool writable = false;  // SQLite's access test for reading and writing
        bool operator==(const Look&) const = default;
    };
    struct Stamp {
        Look file;
        Look journal;
        Look folder;  // looked at only while there is no journal
        bool operator==(const Stamp&) const = default;
    };
    static Look LookAt(const std::string& host);

    platform::critical_section_object lock_;
    std::wstring path_ GUARDED_BY(lock_);
    std::string hostFile_ GUARDED_BY(lock_);
    std::string hostFolder_ GUARDED_BY(lock_);
    bool known_ GUARDED_BY(lock_) = false;
    Stamp stamp_ GUARDED_BY(lock_);
    HRESULT answer_ GUARDED_BY(lock_) = S_OK;
};

// Whether the folder of the store `path` has room for a write of about `bytes` of values: the
// file system is asked how much it has free for this user, and that must cover twice the
// values rounded up to whole pages (the new pages in the file, and the journal's copies of the
// pages the write changes) and eight pages more (the table's and its indexes' pages the write
// touches, their journal copies and the journal's header). Nothing is written.
// Without the store's journal (made at its first write) a new file must be possible beside it
// too: a disk with bytes free and no room for another file is full. kStorageDiskFull when the
// disk has less; S_OK when it has room, when the folder cannot be asked (CheckStoreWritable
// tells that) or when the file system tells no size.
HRESULT CheckStoreSpace(const std::wstring& path, std::size_t bytes = 0);

// How SQLite's result code of a store's open or check reads: damage (the file is no
// database, or a damaged one) or a lock another connection holds.
bool IsDamageCode(int sqliteCode);
bool IsLockCode(int sqliteCode);

}  // namespace storage
