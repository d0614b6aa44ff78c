// How secrets (category, account, proxy and task passwords, a task's request header and the
// user information of its URLs) are stored in the task database: sealed for the current user
// (CryptProtectData) and kept as a BLOB value that starts with a fixed header. Empty stays
// empty. A stored value without the header was written before secrets were sealed and is read
// as it stands; a sealed value that does not open (changed bytes, another user's key) reads as
// empty and leaves a trace that never holds the value. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/variant.h"

namespace download {

// The stored form of secret bytes: an empty blob for no bytes; null when sealing failed (the
// secret is then not written at all).
std::unique_ptr<storage::Variant> ProtectSecret(const std::vector<std::uint8_t>& bytes);
// The stored form of a secret text (sealed as UTF-8): an empty text for an empty one.
std::unique_ptr<storage::Variant> ProtectSecretText(std::wstring_view text);

// Whether stored bytes are a sealed secret.
bool IsProtectedSecret(const std::uint8_t* bytes, std::size_t length);

// The secret bytes of a stored value: a sealed blob opened, another blob as it stands, text
// as its UTF-8 bytes, anything else empty.
std::vector<std::uint8_t> ReadSecret(const storage::Variant& stored);
// The secret text of a stored value: text as it stands, a sealed blob opened and read as
// UTF-8, another blob read as UTF-8.
std::wstring ReadSecretText(const storage::Variant& stored);

// The stored form of a URL: its user information ("user:password", after "://" up to the
// last '@' of the authority) sealed and written in hexadecimal after the mark "~sealed~", the
// rest as given, so the stored text still shows the scheme, host and path. A URL without user
// information stays as it is; null when sealing failed.
std::optional<std::wstring> ProtectUrl(std::wstring_view url);
// What names one download of `url`, whatever user information it carries: the URL with its
// user information and that '@' taken out (`key`); `head`, the text before where the user
// information stands (up to the authority), and `tail`, the text after it (from the host on).
// Every stored row of the same download, plain or sealed by ProtectUrl, is `key` itself or
// `head`, a user information (no '/', '?' or '#' in it), '@' and `tail`. False, with the key
// the URL as given and both ends empty, for a URL without an authority.
bool DownloadUrlKey(std::wstring_view url, std::wstring& key, std::wstring& head,
                    std::wstring& tail);
// The URL of a stored one: the user information opened; a stored URL without the mark as it
// stands; user information that does not open is left out.
std::wstring ReadUrl(std::wstring_view stored);

}  // namespace download
