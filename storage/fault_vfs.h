// The storage layer's fault seam, for tests that must show how a program meets a file it
// cannot write or read, also when they run as a user whom permissions do not stop. With the
// environment variable VELMORA_STORAGE_FAULT set, every SQLite file of the process is opened
// through a shim that plays one fault on the files whose name ends with <name> (the database,
// and its journal as <name>-journal):
//   readonly:<name>        the database opens read-only, as a file without write permission
//   nojournal:<name>       its journal cannot be created, as in a folder without write access
//   full:<name>:<bytes>    the first write past <bytes> written to the database and its
//                          journal in this process fails with SQLITE_FULL (a full disk)
//   ioerr:<name>:<bytes>   the same write fails with SQLITE_IOERR_WRITE (a failing disk)
//   toolarge:<name>:<bytes> the same write fails with SQLITE_IOERR_WRITE and the system's
//                          error of a file past its size limit
//   full:<name>, ioerr:<name>, toolarge:<name>  every such write fails, as long as the plan
//                          holds
// Without the variable nothing changes. Any thread.
#pragma once

namespace storage {

// Puts the shim in place as SQLite's default file system once, when the variable is set.
void InstallStorageFaultSeam();

// Tests in one process: puts the shim in place (whatever the variable says) and plays `plan`
// (the variable's form) from now on; the written bytes count from zero again. The database
// and journal named by a plan are wrapped when they open, so a later plan reaches the writes
// of a file already open; a plan of another kind ("watch:<name>") wraps them and plays no
// fault. False when the shim cannot be put in place.
bool SetStorageFault(const char* plan);

}  // namespace storage
