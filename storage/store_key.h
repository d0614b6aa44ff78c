// Keying connections to a keyed store. The library derives a store's key from its passphrase
// and the salt at the head of the file, slowly on purpose; a process derives it once per store
// (passphrase and salt) and hands it to every later connection to that store as a raw key,
// which reads and writes the file exactly as the passphrase does. The derived keys stay in
// this process's memory only, are never written anywhere, and are wiped when it ends.
#pragma once

#include <cstdint>

struct sqlite3;

namespace storage {

// Keys `handle`, a connection opened and not read yet, with the passphrase of `length` bytes
// (sqlite3_key). When the file holds a salt, the key the passphrase gives for it is derived
// once per process and the connection is keyed with it, once a read of the file's first page
// with it succeeds; otherwise (a new or empty file, a file that key does not open: keyed
// otherwise, damaged, locked for the moment) the connection is keyed with the passphrase
// itself, as sqlite3_key keys it, and what follows meets the file as it always has. Answers
// sqlite3_key's result. Any thread.
int KeyConnection(sqlite3* handle, const void* passphrase, int length);

// How many keys KeyConnection has derived in this process (what a connection costs: tests
// and traces read it).
std::uint64_t KeyDerivations();

}  // namespace storage
