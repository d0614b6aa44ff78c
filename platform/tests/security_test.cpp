// Tokens and integrity labels, global memory blocks and the ANSI string calls.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/scoped_machine.h"
#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace {

// Returns the last subauthority of the token's integrity label SID, which is the level's RID; for
// example S-1-16-12288 has one subauthority, so index 0 yields 12288. 0xFFFFFFFF marks a failed
// query. The 64-byte buffer holds the label struct plus the SID it points into.
DWORD IntegrityRid(HANDLE token) {
    BYTE buffer[64] = {};
    DWORD length = 0;
    if (!GetTokenInformation(token, TokenIntegrityLevel, buffer, sizeof(buffer), &length)) {
        return 0xFFFFFFFFu;
    }
    PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid;
    return *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1u);
}

// The temporary stream is closed at the end of the statement, so the file is complete before the
// next token call reads it.
void WriteSecurity(const platform::testing::ScopedMachine& machine, const std::string& text) {
    std::ofstream(std::filesystem::path(machine.Folder()) / "security.ini") << text;
}

TEST(SecurityTest, ProcessTokenCarriesTheMachineLabelAndCopiesTakeANewOne) {
    platform::testing::ScopedMachine machine;
    platform::unique_handle token;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
    EXPECT_EQ(IntegrityRid(token.get()), SECURITY_MANDATORY_MEDIUM_RID);

    WriteSecurity(machine, "[Tokens]\nIntegrity=S-1-16-12288\n");
    // A token opened after the file changes carries the new label.
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
    EXPECT_EQ(IntegrityRid(token.get()), SECURITY_MANDATORY_HIGH_RID);

    platform::unique_handle copy;
    ASSERT_TRUE(DuplicateTokenEx(token.get(), MAXIMUM_ALLOWED, nullptr, SecurityAnonymous,
                                 TokenPrimary, copy.put()));
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA("S-1-16-4096", &sid));
    // The length passed below counts the SID bytes as well as the struct.
    TOKEN_MANDATORY_LABEL label{{sid, SE_GROUP_INTEGRITY}};
    EXPECT_TRUE(SetTokenInformation(copy.get(), TokenIntegrityLevel, &label,
                                    sizeof(label) + GetLengthSid(sid)));
    LocalFree(sid);
    EXPECT_EQ(IntegrityRid(copy.get()), SECURITY_MANDATORY_LOW_RID);
    // Relabelling the copy leaves the token it came from unchanged.
    EXPECT_EQ(IntegrityRid(token.get()), SECURITY_MANDATORY_HIGH_RID);

    // No impersonation: the thread has no token of its own.
    platform::unique_handle thread;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, thread.put()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));

    // Without integrity levels the level calls fail.
    WriteSecurity(machine, "[Tokens]\nIntegrityLevels=0\n");
    // With levels turned off, even a token that already had a label fails the query and yields the
    // sentinel.
    EXPECT_EQ(IntegrityRid(copy.get()), 0xFFFFFFFFu);
    EXPECT_FALSE(SetTokenInformation(copy.get(), TokenIntegrityLevel, &label, sizeof(label)));
}

TEST(SecurityTest, StringSidsRoundTripAndBadOnesFail) {
    // A hexadecimal authority is accepted and written back in decimal, so 0x10 comes back as 16.
    for (const char* text : {"S-1-16-8192", "S-1-5-21-1-2-3-500", "S-1-0x10-1"}) {
        PSID sid = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidA(text, &sid)) << text;
        LPWSTR back = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidW(sid, &back));
        EXPECT_EQ(std::wstring(back), std::string(text) == "S-1-0x10-1"
                                          ? std::wstring(L"S-1-16-1")
                                          : std::wstring(text, text + std::strlen(text)));
        LocalFree(back);
        LocalFree(sid);
    }
    // These are rejected: empty text, no authority, no subauthority, revision 2, wrong prefix,
    // trailing dash, a subauthority past 32 bits, and too many subauthorities.
    for (const char* text : {"", "S-1", "S-1-16", "S-2-16-1", "X-1-16-1", "S-1-16-1-",
                             "S-1-16-99999999999", "S-1-1-1-1-1-1-1-1-1-1-1-1-1-1-1-1-1-1"}) {
        PSID sid = nullptr;
        EXPECT_FALSE(ConvertStringSidToSidA(text, &sid)) << text;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID)) << text;
    }
}

TEST(SecurityTest, GlobalMemoryBlocks) {
    // A fixed block's handle is its pointer, so locking returns the handle itself, and GPTR
    // zero-fills the block.
    HGLOBAL fixed = GlobalAlloc(GPTR, 16);
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(GlobalLock(fixed), fixed);
    EXPECT_EQ(static_cast<char*>(fixed)[15], '\0');
    EXPECT_EQ(GlobalSize(fixed), 16u);
    EXPECT_EQ(GlobalFree(fixed), nullptr);

    HGLOBAL moveable = GlobalAlloc(GHND, 8);
    void* data = GlobalLock(moveable);
    ASSERT_NE(data, nullptr);
    EXPECT_NE(data, moveable);
    // Locks nest. After two locks, the first unlock returns TRUE because one lock remains.
    EXPECT_EQ(GlobalLock(moveable), data);
    EXPECT_TRUE(GlobalUnlock(moveable));
    // The 5 shows that the unlock which reaches zero clears the last error to NO_ERROR.
    SetLastError(5);
    EXPECT_FALSE(GlobalUnlock(moveable));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
    EXPECT_FALSE(GlobalUnlock(moveable));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
    EXPECT_EQ(GlobalFree(moveable), nullptr);
    EXPECT_EQ(GlobalFree(moveable), moveable);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(SecurityTest, AnsiStrings) {
    char buffer[8] = "zzzzzzz";
    // The count includes the terminator, so 5 copies four characters.
    EXPECT_STREQ(lstrcpynA(buffer, "abcdefghij", 5), "abcd");
    EXPECT_STREQ(lstrcpynA(buffer, "ab", 5), "ab");
    // The return value counts the characters written without the terminator.
    EXPECT_EQ(wsprintfA(buffer, "%d", -42), 3);
    EXPECT_STREQ(buffer, "-42");
    // Multibyte characters stay whole.
    char mixed[] = "KELVANE.Exe \xE4\xB8\xAD\xC3";
    EXPECT_STREQ(CharLowerA(mixed), "kelvane.exe \xE4\xB8\xAD\xC3");
    // A value below 0x10000 passed as the pointer is taken as one character, and its lowercase
    // form comes back in the return value.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(CharLowerA(reinterpret_cast<LPSTR>('Q'))),
              static_cast<ULONG_PTR>('q'));
}

}  // namespace
