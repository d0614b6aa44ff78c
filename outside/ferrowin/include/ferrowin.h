// Contract of the URL library Ferrowin.dll: its parsed-URL record and the types of its six
// entry points, as callers bind them by name. Texts are ANSI bytes (UTF-8 here) passed as a
// pointer and a byte count without the terminator; record texts are counted, not terminated.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ferrowin {

#pragma pack(push, 1)
// Parsed URL, 2072 bytes, little-endian. The caller zero-fills it before `parse_url`.
struct UrlRecord {
    std::uint32_t schema_length;
    char schema[256];
    std::uint32_t user_length;
    char user[256];
    std::uint32_t password_length;
    char password[256];
    std::uint32_t host_length;
    char host[256];
    std::uint32_t port;  // 16-bit value
    std::uint32_t path_length;
    char path[1024];
};
#pragma pack(pop)

static_assert(sizeof(UrlRecord) == 2072);
static_assert(offsetof(UrlRecord, schema) == 4);
static_assert(offsetof(UrlRecord, user_length) == 260);
static_assert(offsetof(UrlRecord, user) == 264);
static_assert(offsetof(UrlRecord, password_length) == 520);
static_assert(offsetof(UrlRecord, password) == 524);
static_assert(offsetof(UrlRecord, host_length) == 780);
static_assert(offsetof(UrlRecord, host) == 784);
static_assert(offsetof(UrlRecord, port) == 1040);
static_assert(offsetof(UrlRecord, path_length) == 1044);
static_assert(offsetof(UrlRecord, path) == 1048);

// (URL, its length, record to fill) -> 0 when parsed.
using ParseUrlFn = std::int32_t (*)(const char* url, std::uint32_t length, UrlRecord* record);
// (URL, its length) -> non-zero when the scheme is http, https or ftp.
using IsSupportSchemaFn = std::int32_t (*)(const char* url, std::uint32_t length);
// (buffer, in: its size in bytes / out: bytes written without the terminator, record) -> 0 on
// success; non-zero with the size needed (terminator included) stored when it does not fit.
using UrlInfoToStrFn = std::int32_t (*)(char* buffer, std::uint32_t* size, const UrlRecord* record);
// (buffer, in: its size in bytes / out: the name's length, URL or path, its length) ->
// non-zero when a name was written.
using ParseFilenameFn = std::int32_t (*)(char* buffer, std::uint32_t* size, const char* path,
                                         std::uint32_t length);
// (target file path, its length) -> non-zero when the engine's temporary files of the target
// exist.
using IsTempfileExistFn = std::int32_t (*)(const char* path, std::uint32_t length);
// (target file path, its length) -> 0 when no temporary file of the target is left.
using DeleteTempfileFn = std::int32_t (*)(const char* path, std::uint32_t length);
// (target file path, its length, the URL of the download, its length, a FILETIME split in its
// low and high halves, 0 for none) -> 0 when no temporary file of that URL's download of the
// target is left: only files beside a sidecar naming the URL are deleted, none written after
// the time; files of another download, or without a sidecar, are left as they lie.
// `flags`: kKeepPartialFile when the caller knows the partial file at the name is not the
// download's (it stays; the sidecar goes as it would).
inline constexpr std::uint32_t kKeepPartialFile = 1;
using DeleteTempfileOfFn = std::int32_t (*)(const char* path, std::uint32_t length, const char* url,
                                            std::uint32_t url_length, std::uint32_t not_after_low,
                                            std::uint32_t not_after_high, std::uint32_t flags);
// A sidecar naming a file (see tempfile_identity) vouches for it while that file lies at the
// partial file's name (and the caller does not hold it to be another's) or at the whole file's
// name the sidecar gives; one naming a file found nowhere is another download's, and stays.
// delete_own_tempfile (looked up on its own): the same, told the files the download is known to
// have made (their identities, as tempfile_identity tells them, separated by commas; at most
// kMadeFilesTextMax characters): a sidecar naming one of them is the download's though that file
// lies nowhere now (deleted by the caller, or by anyone).
inline constexpr std::uint32_t kMadeFilesTextMax = 4096;
using DeleteOwnTempfileFn = std::int32_t (*)(const char* path, std::uint32_t length,
                                             const char* url, std::uint32_t url_length,
                                             std::uint32_t not_after_low,
                                             std::uint32_t not_after_high, std::uint32_t flags,
                                             const char* made_files, std::uint32_t made_length);
// (target file path, its length, buffer, in: its size in bytes / out: the text's length) ->
// kFileNamed when the sidecar of the target names the file the engine wrote (its identity, as
// "volume-high-low-madehigh-madelow", written to the buffer with a terminator): a partial file
// at the name is the download's only while it is that file; kNoFileNamed for a sidecar that
// names none (an older one, or written before the partial file was made); kNoSidecar when
// none stands there (nothing, or another's file at its name); -1 for a bad argument or a
// buffer too small.
// An identity's text is at most kIdentityTextMax characters.
inline constexpr std::uint32_t kIdentityTextMax = 64;
inline constexpr std::int32_t kFileNamed = 0;
inline constexpr std::int32_t kNoFileNamed = 1;
inline constexpr std::int32_t kNoSidecar = 2;
using TempfileIdentityFn = std::int32_t (*)(const char* path, std::uint32_t length, char* buffer,
                                            std::uint32_t* size);
// tempfile_identity_of (looked up on its own): the same for the sidecar made from `url` only;
// one made from another URL answers kNoSidecar.
using TempfileIdentityOfFn = std::int32_t (*)(const char* path, std::uint32_t length,
                                              const char* url, std::uint32_t url_length,
                                              char* buffer, std::uint32_t* size);

}  // namespace ferrowin
