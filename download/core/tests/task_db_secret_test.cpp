/*
 * Tests the secret-sealing helpers. ProtectSecret and ProtectSecretText seal values into blobs
 * that ReadSecret and ReadSecretText open again. ProtectUrl replaces only a URL's user information
 * with a ~sealed~ mark and ReadUrl restores it. Altered seals, or seals read under another machine
 * folder's user key, open to empty results and leave the secret out of the debug traces. The last
 * test checks that a stored category password reaches the database file neither as UTF-8 nor as
 * UTF-16.
 */
#include "download/core/taskdb/task_db_secret.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "platform/debug.h"
#include "platform/utf.h"
#include "support/task_db_fixture.h"

namespace download {
namespace {

using storage::Variant;

// Writes the low byte and then the high byte of each wchar_t, which is UTF-16 little-endian for
// characters up to 0xFFFF; L"A" gives "A" followed by a zero byte.
std::string Utf16Bytes(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>((c >> 8) & 0xFF));
    }
    return out;
}

// Drains the collected debug traces while searching them, so each call only sees traces produced
// since the previous take.
bool TracesHold(const std::string& secret) {
    for (const std::wstring& trace : platform::TakeDebugTraces()) {
        if (platform::WideToUtf8(trace).find(secret) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class TaskDbSecretTest : public testing::TaskDbTest {};

TEST_F(TaskDbSecretTest, RoundTripsAndKeepsEmptyAndOlderValues) {
    const auto text = ProtectSecretText(L"pässword");
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(text->GetType(), Variant::kBlob);
    EXPECT_EQ(ReadSecretText(*text), L"pässword");

    const std::vector<std::uint8_t> proxy{1, 0, 2, 'p', 'w'};
    const auto bytes = ProtectSecret(proxy);
    ASSERT_NE(bytes, nullptr);
    std::size_t length = 0;
    const std::uint8_t* sealed = bytes->GetBlob(&length);
    // IsProtectedSecret recognises the sealed layout in the raw blob bytes, apart from any
    // Variant.
    EXPECT_TRUE(IsProtectedSecret(sealed, length));
    EXPECT_EQ(ReadSecret(*bytes), proxy);

    // Empty inputs are not sealed: empty text stays a Text value, empty bytes stay a Blob, and
    // both read back empty.
    const auto emptyText = ProtectSecretText(L"");
    EXPECT_EQ(emptyText->GetType(), Variant::kText);
    EXPECT_EQ(ReadSecretText(*emptyText), L"");
    const auto emptyBytes = ProtectSecret({});
    EXPECT_EQ(emptyBytes->GetType(), Variant::kBlob);
    EXPECT_TRUE(ReadSecret(*emptyBytes).empty());

    // Values written before secrets were sealed read as they stand.
    EXPECT_EQ(ReadSecretText(Variant(std::wstring(L"plain"))), L"plain");
    EXPECT_EQ(ReadSecret(Variant::FromBlob(proxy)), proxy);
    // A null Variant reads as empty bytes instead of failing.
    EXPECT_TRUE(ReadSecret(Variant()).empty());
}

TEST_F(TaskDbSecretTest, ChangedOrForeignSealReadsEmptyWithoutShowingTheSecret) {
    const auto sealed = ProtectSecretText(L"topsecret");
    std::size_t length = 0;
    const std::uint8_t* bytes = sealed->GetBlob(&length);
    std::vector<std::uint8_t> flipped(bytes, bytes + length);
    // Flipping one bit in the middle of the seal makes the read fail instead of returning changed
    // text.
    flipped[length / 2] ^= 0x40;
    // Drains older traces so that the check below covers only what the failing read reported.
    platform::TakeDebugTraces();
    EXPECT_EQ(ReadSecretText(Variant::FromBlob(flipped)), L"");
    const auto traces = platform::TakeDebugTraces();
    // The failure must be traced, but no trace may contain the plaintext.
    ASSERT_FALSE(traces.empty());
    for (const auto& trace : traces) {
        EXPECT_EQ(trace.find(L"topsecret"), std::wstring::npos);
    }
    const std::vector<std::uint8_t> original(bytes, bytes + length);
    {
        // Another machine folder has another user key.
        platform::testing::ScopedMachine other;
        EXPECT_EQ(ReadSecretText(Variant::FromBlob(original)), L"");
        EXPECT_FALSE(TracesHold("topsecret"));
    }
}

TEST_F(TaskDbSecretTest, UrlUserInformationIsSealedAndOpened) {
    // Stored as given: no user information, an '@' only after the authority, no scheme.
    for (const wchar_t* plain :
         {L"http://host/a", L"http://host/a@b?c=@d", L"user:pw@host", L"mailto:u@host", L""}) {
        // Where there is no user information to seal, ProtectUrl returns the input unchanged and
        // ReadUrl returns it as is.
        EXPECT_EQ(ProtectUrl(plain), std::optional<std::wstring>(plain));
        EXPECT_EQ(ReadUrl(plain), plain);
    }
    const std::wstring url = L"https://us\u00e9r:p@ss:w@host:8080/f@x?q#h";
    const std::optional<std::wstring> stored = ProtectUrl(url);
    ASSERT_TRUE(stored.has_value());
    // The scheme is kept before the mark, and host, port, path, query and fragment stay readable
    // after it, including an '@' inside the path.
    EXPECT_EQ(stored->rfind(L"https://~sealed~", 0), 0u);
    EXPECT_EQ(stored->find(L"p@ss"), std::wstring::npos);
    EXPECT_NE(stored->find(L"@host:8080/f@x?q#h"), std::wstring::npos);
    EXPECT_EQ(ReadUrl(*stored), url);
    // One slash, backslashes or both after the scheme, or starting the URL, start the
    // authority as well; each form is sealed and reads back as it was.
    for (const auto& [form, prefix] : std::initializer_list<std::pair<std::wstring, std::wstring>>{
             {L"http:/p@ss:w@host/f", L"http:/~sealed~"},
             {L"http:\\\\p@ss:w@host\\f", L"http:\\\\~sealed~"},
             {L"http:/\\p@ss:w@host/f", L"http:/\\~sealed~"},
             {L"\\\\p@ss:w@host/f", L"\\\\~sealed~"},
             {L"//p@ss:w@host/f", L"//~sealed~"},
             {L"http://p@ss\\w@host/f", L"http://~sealed~"},
             // A reader's other roads to the same authority: no slash after a special scheme,
             // tab or line breaks among the slashes, a leading blank, a user alone.
             {L"http:p@ss:w@host/f", L"http:~sealed~"},
             {L" https:p@ss:w@host/f", L" https:~sealed~"},
             {L"http:/\t/p@ss:w@host/f", L"http:/\t/~sealed~"},
             {L"http:/\n/p@ss:w@host/f", L"http:/\n/~sealed~"},
             {L"http:\t//p@ss:w@host/f", L"http:\t//~sealed~"},
             {L"FTP:p@ss@host/f", L"FTP:~sealed~"}}) {
        const std::optional<std::wstring> sealed = ProtectUrl(form);
        ASSERT_TRUE(sealed.has_value());
        // Each form keeps its exact scheme and separator characters before the mark, so ReadUrl
        // can rebuild the original text character for character.
        EXPECT_EQ(sealed->rfind(prefix, 0), 0u) << *sealed;
        EXPECT_EQ(sealed->find(L"p@ss"), std::wstring::npos) << *sealed;
        EXPECT_EQ(ReadUrl(*sealed), form);
    }
    // Written before URLs were sealed, or a mark without a sealed value: as it stands.
    for (const wchar_t* older :
         {L"http://u:p@h/", L"http://~sealed~zz@h/", L"http://~sealed~0A@h/"}) {
        EXPECT_EQ(ReadUrl(older), older);
    }
    // A seal of another user opens to nothing: the URL goes on without user information.
    {
        platform::testing::ScopedMachine other;
        // The seal cannot be opened under the other key, so the user information is dropped
        // together with its '@' and the rest of the URL is kept intact.
        EXPECT_EQ(ReadUrl(*stored), L"https://host:8080/f@x?q#h");
        EXPECT_FALSE(TracesHold("p@ss"));
    }
}

TEST_F(TaskDbSecretTest, StoredPasswordsNeverReachTheFile) {
    {
        // Scoped so that the database is destroyed, and its file closed, before ReadFileBytes
        // runs.
        TaskDatabase db;
        ASSERT_EQ(Open(db), S_OK);
        auto category = testing::MakeCommand(
            42, {Variant(std::int32_t{1}), Variant(std::int32_t{0}), Variant(std::int32_t{0})});
        ASSERT_EQ(db.ExecuteCommand(category.get()), 1);
        auto password = std::make_unique<storage::RecordSet>(57);
        // Statement 57 binds the sealed password as parameter 0 and category id 1 as parameter 1.
        password->Parameters().Set(0, ProtectSecretText(L"CategorySecret1"));
        password->Parameters().Set(1, Variant(std::int32_t{1}));
        ASSERT_EQ(db.ExecuteCommand(password.get()), 1);
        auto read = testing::MakeCommand(47);
        ASSERT_EQ(db.ExecuteCommand(read.get()), 1);
        ASSERT_EQ(read->RowCount(), 1u);
        EXPECT_EQ(ReadSecretText(*read->GetRow(0)->At(10)), L"CategorySecret1");
    }
    const std::string file = ReadFileBytes();
    // An empty file would make both searches below pass trivially.
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.find("CategorySecret1"), std::string::npos);
    EXPECT_EQ(file.find(Utf16Bytes(L"CategorySecret1")), std::string::npos);
}

}  // namespace
}  // namespace download
